SUMMARY = "Report events to a local receiver over loopback UDP"
DESCRIPTION = "A small library with a plain C interface with which programs \
on the device report events to a receiving process on the same device, as \
UDP datagrams to 127.0.0.1, and the tools ce-listen and ce-send."
HOMEPAGE = "https://github.com/ce-events/ce-events"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=94aba62d6a29a102cb578caecedd23b4"

# The commit of release 1.0.0 itself, so PV is the release's (scripts/
# release-archive.sh pin COMMIT sets it and the other recipes' hashes of
# the same tree). The checkout goes to ${BP}, where S is by default in
# every release the layer names: no S of the recipe's own.
SRC_URI = "git://github.com/ce-events/ce-events.git;protocol=https;branch=main;destsuffix=${BP}"
SRCREV = "89202da55377233e49996e8b2d0d7c22da0ba350"

inherit cmake pkgconfig systemd update-rc.d python3-dir

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DCE_WERROR=OFF -DCE_SYSTEMD_UNIT_DIR=${systemd_system_unitdir}"

# The library alone needs nothing but libc; the tools need the C++ runtime,
# which the image carries (libstdc++), libpcap for --monitor (capture
# files are read without it), and mosquitto's client library for --mqtt
# (mosquitto is meta-networking's, of meta-openembedded: add that layer
# for mqtt). tls links OpenSSL into the MQTT link for the reasons of
# certificate failures; it is off unless chosen. Each is set ON or OFF from
# here; libsystemd is left out (the MQTT link derives the machine's id by
# itself, the same id).
PACKAGECONFIG ??= "tools"
PACKAGECONFIG[tools] = "-DCE_BUILD_TOOLS=ON -DCE_STATIC_CXX_RUNTIME=OFF -DCE_WITH_LIBSYSTEMD=OFF,-DCE_BUILD_TOOLS=OFF"
PACKAGECONFIG[pcap] = "-DCE_WITH_LIBPCAP=ON,-DCE_WITH_LIBPCAP=OFF,libpcap"
PACKAGECONFIG[mqtt] = "-DCE_WITH_MQTT=ON,-DCE_WITH_MQTT=OFF,mosquitto"
PACKAGECONFIG[tls] = "-DCE_WITH_TLS=ON,-DCE_WITH_TLS=OFF,openssl"
# The Python module ce_events (pure Python, ctypes over both libraries) as
# the package python3-ce-events.
PACKAGECONFIG[python] = "-DCE_INSTALL_PYTHON=ON -DCE_PYTHON_SITE_DIR=${PYTHON_SITEPACKAGES_DIR},-DCE_INSTALL_PYTHON=OFF"

PACKAGES =+ "${PN}-tools"
FILES:${PN}-tools = "${bindir}/ce-listen ${bindir}/ce-send \
                     ${libdir}/wireshark \
                     ${sysconfdir}/default/ce-listen \
                     ${sysconfdir}/init.d/ce-listen \
                     ${systemd_system_unitdir}/ce-listen.socket \
                     ${systemd_system_unitdir}/ce-listen.service"
RDEPENDS:${PN}-tools = "${PN}"

PACKAGES =+ "python3-${BPN}"
FILES:python3-${BPN} = "${PYTHON_SITEPACKAGES_DIR}/ce_events \
                        ${PYTHON_SITEPACKAGES_DIR}/ce_events-${PV}.dist-info"
RDEPENDS:python3-${BPN} = "${PN} python3-core python3-ctypes"
CONFFILES:${PN}-tools = "${sysconfdir}/default/ce-listen"

# ce-listen's socket holds 127.0.0.1:52032 from boot and starts the service
# with the first event (the build installs both units with the tools).
# Without tools there is no ce-listen: no unit, no init script, and no
# package that systemd.bbclass or update-rc.d.bbclass would look into.
CE_TOOLS_PACKAGE = "${@bb.utils.contains('PACKAGECONFIG', 'tools', '${PN}-tools', '', d)}"
SYSTEMD_PACKAGES = "${CE_TOOLS_PACKAGE}"
SYSTEMD_SERVICE:${PN}-tools = "ce-listen.socket"

# Where the init system is SysV (or BusyBox's), ce-listen's init script,
# started by update-rc.d's links at 50.
INITSCRIPT_PACKAGES = "${CE_TOOLS_PACKAGE}"
INITSCRIPT_NAME:${PN}-tools = "ce-listen"
INITSCRIPT_PARAMS:${PN}-tools = "defaults 50"

do_install:append() {
	if ${@bb.utils.contains('PACKAGECONFIG', 'tools', 'true', 'false', d)} &&
	   ${@bb.utils.contains('DISTRO_FEATURES', 'sysvinit', 'true', 'false', d)}; then
		install -D -m 0755 ${S}/packaging/sysv/S50ce-listen ${D}${sysconfdir}/init.d/ce-listen
	fi
}
