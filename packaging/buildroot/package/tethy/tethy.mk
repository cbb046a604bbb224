# SPDX-License-Identifier: Apache-2.0
################################################################################
#
# tethy
#
################################################################################

TETHY_VERSION = 1.0.0
TETHY_SITE = $(BR2_EXTERNAL_TETHY_PATH)/../..
TETHY_SITE_METHOD = local
TETHY_DEPENDENCIES = rapidjson
TETHY_CONF_OPTS = -DBUILD_TESTING=OFF -DTETHY_BUILD_BENCH=OFF

# The image gets the device component only, never the host tool (tethyctl). The list
# below is checked against that component's install manifest by the tree's tests.
define TETHY_INSTALL_TARGET_CMDS
	$(INSTALL) -D -m 0755 $(TETHY_BUILDDIR)/tethyd/tethyd $(TARGET_DIR)/usr/bin/tethyd
	$(INSTALL) -D -m 0755 $(TETHY_BUILDDIR)/isptap/isptap $(TARGET_DIR)/usr/bin/isptap
	$(INSTALL) -D -m 0755 $(@D)/tethyd/tools/target-ini-get $(TARGET_DIR)/usr/bin/target-ini-get
	$(INSTALL) -D -m 0644 $(@D)/tethyd/init/tethyd.default $(TARGET_DIR)/etc/default/tethyd
endef

define TETHY_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(TETHY_BUILDDIR)/tethyd/init/S41_tethyd $(TARGET_DIR)/etc/init.d/S41_tethyd
endef

$(eval $(cmake-package))
