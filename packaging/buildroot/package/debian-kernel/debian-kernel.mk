################################################################################
#
# debian-kernel -- SPDX-License-Identifier: Apache-2.0
#
################################################################################

# linux-image-KVER_VERSION_arm64.deb; with several, the last in sort order.
DEBIAN_KERNEL_DEB = $(notdir $(lastword $(sort $(wildcard \
	$(call qstrip,$(BR2_PACKAGE_DEBIAN_KERNEL_DIR))/linux-image-*-arm64_*_arm64.deb))))
DEBIAN_KERNEL_KVER = $(patsubst linux-image-%,%,$(word 1,$(subst _, ,$(DEBIAN_KERNEL_DEB))))
DEBIAN_KERNEL_VERSION = $(word 2,$(subst _, ,$(DEBIAN_KERNEL_DEB)))
DEBIAN_KERNEL_SITE = $(call qstrip,$(BR2_PACKAGE_DEBIAN_KERNEL_DIR))
DEBIAN_KERNEL_SITE_METHOD = local
DEBIAN_KERNEL_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = \
	--include=$(DEBIAN_KERNEL_DEB) --exclude='*'
DEBIAN_KERNEL_LICENSE = GPL-2.0
DEBIAN_KERNEL_LICENSE_FILES = root/usr/share/doc/linux-image-$(DEBIAN_KERNEL_KVER)/copyright
# A built package: its source is Debian's, named in legal-info.
DEBIAN_KERNEL_REDISTRIBUTE = NO
DEBIAN_KERNEL_INSTALL_IMAGES = YES

ifeq ($(BR2_PACKAGE_DEBIAN_KERNEL)$(DEBIAN_KERNEL_DEB),y)
$(error no linux-image-*-arm64_*_arm64.deb in $(BR2_PACKAGE_DEBIAN_KERNEL_DIR) (run scripts/setup))
endif

# Unpacked when copied, so that legal-info finds the copyright file.
define DEBIAN_KERNEL_UNPACK
	rm -rf $(@D)/root
	dpkg-deb -x $(@D)/$(DEBIAN_KERNEL_DEB) $(@D)/root
endef
DEBIAN_KERNEL_POST_RSYNC_HOOKS += DEBIAN_KERNEL_UNPACK

define DEBIAN_KERNEL_INSTALL_TARGET_CMDS
	$(DEBIAN_KERNEL_PKGDIR)/install-modules.sh \
		$(@D)/root/lib/modules/$(DEBIAN_KERNEL_KVER) $(TARGET_DIR)/lib/modules \
		$(call qstrip,$(BR2_PACKAGE_DEBIAN_KERNEL_MODULES))
endef

define DEBIAN_KERNEL_INSTALL_IMAGES_CMDS
	$(INSTALL) -D -m 0644 $(@D)/root/boot/vmlinuz-$(DEBIAN_KERNEL_KVER) $(BINARIES_DIR)/Image
	echo $(DEBIAN_KERNEL_KVER) >$(BINARIES_DIR)/kernel-version
endef

define DEBIAN_KERNEL_LEGAL_SOURCE
	printf 'debian-kernel %s: %s, Debian source package %s\n' \
		"$(DEBIAN_KERNEL_VERSION)" "$(DEBIAN_KERNEL_DEB)" \
		"$$(dpkg-deb -f $(DEBIAN_KERNEL_DIR)/$(DEBIAN_KERNEL_DEB) Source)" \
		>$(LEGAL_INFO_DIR)/debian-kernel.txt
endef
DEBIAN_KERNEL_POST_LEGAL_INFO_HOOKS += DEBIAN_KERNEL_LEGAL_SOURCE

$(eval $(generic-package))
