################################################################################
#
# ce-events
#
################################################################################

CE_EVENTS_VERSION = 1.0.0
CE_EVENTS_SITE = $(call github,ce-events,ce-events,v$(CE_EVENTS_VERSION))
CE_EVENTS_LICENSE = MIT
CE_EVENTS_LICENSE_FILES = LICENSE
CE_EVENTS_INSTALL_STAGING = YES

# cmake-package gives the toolchain file, /usr, BUILD_TESTING=OFF,
# BUILD_EXAMPLES=OFF and BUILD_SHARED_LIBS as the configuration asks.
CE_EVENTS_CONF_OPTS = -DCE_WERROR=OFF

ifeq ($(BR2_PACKAGE_CE_EVENTS_TOOLS),y)
CE_EVENTS_CONF_OPTS += -DCE_BUILD_TOOLS=ON
else
CE_EVENTS_CONF_OPTS += -DCE_BUILD_TOOLS=OFF
endif

ifeq ($(BR2_PACKAGE_CE_EVENTS_LIBPCAP),y)
CE_EVENTS_DEPENDENCIES += libpcap
CE_EVENTS_CONF_OPTS += -DCE_WITH_LIBPCAP=ON
else
CE_EVENTS_CONF_OPTS += -DCE_WITH_LIBPCAP=OFF
endif

# ce-listen's socket and service units where systemd is the init system;
# BusyBox init and the others start ce-listen their own way.
ifeq ($(BR2_PACKAGE_CE_EVENTS_TOOLS)$(BR2_INIT_SYSTEMD),yy)
CE_EVENTS_CONF_OPTS += -DCE_INSTALL_SYSTEMD_UNITS=ON \
	-DCE_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system
else
CE_EVENTS_CONF_OPTS += -DCE_INSTALL_SYSTEMD_UNITS=OFF
endif

$(eval $(cmake-package))
