################################################################################
#
# tethy -- SPDX-License-Identifier: Apache-2.0
#
################################################################################

TETHY_VERSION = 1.0.0
TETHY_SITE = $(BR2_EXTERNAL_TETHY_PATH)/../..
TETHY_SITE_METHOD = local
TETHY_LICENSE = Apache-2.0
TETHY_LICENSE_FILES = LICENSE
TETHY_DEPENDENCIES = rapidjson

# The sources only: build trees in the source tree (build*, as the tree's scripts name them)
# stay out of the package's copy (the history does anyway)...
TETHY_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude=/build*/ --exclude=/out/
# ...and out of legal-info's source archive, which copies a local package's tree with the
# version-control exclusions alone.
tethy-legal-info: RSYNC_VCS_EXCLUSIONS += $(TETHY_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS)

# The service script and the systemd unit come from the init hooks below, by init system.
TETHY_CONF_OPTS = \
	-DTETHY_BUILD_BENCH=OFF \
	-DTETHY_BUILD_HOST_TOOLS=OFF \
	-DTETHY_DEVICE_INIT=OFF \
	-DTETHY_LED_SIGNAL_PATH="$(call qstrip,$(BR2_PACKAGE_TETHY_LED_SIGNAL_PATH))" \
	-DTETHY_LED_SIGNAL_INTERFACE="$(call qstrip,$(BR2_PACKAGE_TETHY_LED_SIGNAL_INTERFACE))"

# The image gets the device component, never the host tool (tethyctl).
TETHY_INSTALL_TARGET_OPTS = --component device

define TETHY_INSTALL_INIT_SYSV
	DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(TETHY_BUILDDIR) --component init-sysv
endef

define TETHY_INSTALL_INIT_SYSTEMD
	DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(TETHY_BUILDDIR) --component init-systemd
endef

# The settings file (of the device component) names the configured serial device.
define TETHY_SET_DEVICE
	$(SED) 's|^DEVICE=.*|DEVICE=$(call qstrip,$(BR2_PACKAGE_TETHY_DEVICE))|' \
		$(TARGET_DIR)/etc/default/tethyd
	grep -qx 'DEVICE=$(call qstrip,$(BR2_PACKAGE_TETHY_DEVICE))' $(TARGET_DIR)/etc/default/tethyd
endef
TETHY_POST_INSTALL_TARGET_HOOKS += TETHY_SET_DEVICE

$(eval $(cmake-package))
