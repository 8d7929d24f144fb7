################################################################################
#
# ce-events
#
################################################################################

CE_EVENTS_VERSION = 1.0.0
# The release archive (scripts/release-archive.sh), ce-events-1.0.0.tar.gz
# as Buildroot names a download by default; its sha256 and the license
# file's are in ce-events.hash.
CE_EVENTS_SITE = https://github.com/ce-events/ce-events/releases/download/v$(CE_EVENTS_VERSION)
CE_EVENTS_LICENSE = MIT
CE_EVENTS_LICENSE_FILES = LICENSE
CE_EVENTS_INSTALL_STAGING = YES

# cmake-package gives the toolchain file, /usr, BUILD_TESTING=OFF,
# BUILD_EXAMPLES=OFF and BUILD_SHARED_LIBS as the configuration asks. Every
# optional dependency is set ON or OFF from an option, never left to what
# the build happens to hold.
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

ifeq ($(BR2_PACKAGE_CE_EVENTS_MQTT),y)
CE_EVENTS_DEPENDENCIES += mosquitto
CE_EVENTS_CONF_OPTS += -DCE_WITH_MQTT=ON
# The machine's id for the default client id: derived by the link itself.
CE_EVENTS_CONF_OPTS += -DCE_WITH_LIBSYSTEMD=OFF
else
CE_EVENTS_CONF_OPTS += -DCE_WITH_MQTT=OFF
endif

ifeq ($(BR2_PACKAGE_CE_EVENTS_TLS),y)
CE_EVENTS_DEPENDENCIES += openssl
CE_EVENTS_CONF_OPTS += -DCE_WITH_TLS=ON
else
CE_EVENTS_CONF_OPTS += -DCE_WITH_TLS=OFF
endif

ifeq ($(BR2_PACKAGE_CE_EVENTS_PYTHON),y)
CE_EVENTS_CONF_OPTS += -DCE_INSTALL_PYTHON=ON \
	-DCE_PYTHON_SITE_DIR=/usr/lib/python$(PYTHON3_VERSION_MAJOR)/site-packages
else
CE_EVENTS_CONF_OPTS += -DCE_INSTALL_PYTHON=OFF
endif

# ce-listen's socket and service units where systemd is the init system;
# BusyBox init and SysV init run /etc/init.d/S50ce-listen.
ifeq ($(BR2_PACKAGE_CE_EVENTS_TOOLS)$(BR2_INIT_SYSTEMD),yy)
CE_EVENTS_CONF_OPTS += -DCE_INSTALL_SYSTEMD_UNITS=ON \
	-DCE_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system
else
CE_EVENTS_CONF_OPTS += -DCE_INSTALL_SYSTEMD_UNITS=OFF
endif

ifeq ($(BR2_PACKAGE_CE_EVENTS_TOOLS),y)
define CE_EVENTS_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(@D)/packaging/sysv/S50ce-listen \
		$(TARGET_DIR)/etc/init.d/S50ce-listen
endef
endif

$(eval $(cmake-package))
