################################################################################
#
# board-relay -- SPDX-License-Identifier: Apache-2.0
#
################################################################################

BOARD_RELAY_VERSION = 1.0
BOARD_RELAY_SITE = $(BR2_EXTERNAL_TETHY_PATH)/board/tethy-board/relay
BOARD_RELAY_SITE_METHOD = local
BOARD_RELAY_LICENSE = Apache-2.0
# The licence line heads the one source file.
BOARD_RELAY_LICENSE_FILES = relay.c

define BOARD_RELAY_BUILD_CMDS
	$(TARGET_CC) $(TARGET_CFLAGS) $(TARGET_LDFLAGS) -Wall -Wextra -Werror \
		-o $(@D)/board-relay $(@D)/relay.c
endef

define BOARD_RELAY_INSTALL_TARGET_CMDS
	$(INSTALL) -D -m 0755 $(@D)/board-relay $(TARGET_DIR)/usr/bin/board-relay
endef

$(eval $(generic-package))
