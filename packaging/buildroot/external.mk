include $(sort $(wildcard $(BR2_EXTERNAL_TETHY_PATH)/package/*/*.mk))
