SUMMARY = "Report events to a local receiver over loopback UDP"
DESCRIPTION = "A small library with a plain C interface with which programs \
on the device report events to a receiving process on the same device, as \
UDP datagrams to 127.0.0.1, and the tools ce-listen and ce-send."
HOMEPAGE = "https://github.com/ce-events/ce-events"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=${CE_EVENTS_LICENSE_MD5}"
CE_EVENTS_LICENSE_MD5 ?= "0"

SRC_URI = "git://github.com/ce-events/ce-events.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
S = "${WORKDIR}/git"

inherit cmake pkgconfig systemd

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DCE_WERROR=OFF -DCE_SYSTEMD_UNIT_DIR=${systemd_system_unitdir}"

# The library alone needs nothing but libc; the tools need the C++ runtime,
# which the image carries (libstdc++), and libpcap for --read and --monitor.
PACKAGECONFIG ??= "tools"
PACKAGECONFIG[tools] = "-DCE_BUILD_TOOLS=ON -DCE_STATIC_CXX_RUNTIME=OFF,-DCE_BUILD_TOOLS=OFF"
PACKAGECONFIG[pcap] = "-DCE_WITH_LIBPCAP=ON,-DCE_WITH_LIBPCAP=OFF,libpcap"

PACKAGES =+ "${PN}-tools"
FILES:${PN}-tools = "${bindir}/ce-listen ${bindir}/ce-send \
                     ${libdir}/wireshark \
                     ${sysconfdir}/default/ce-listen \
                     ${systemd_system_unitdir}/ce-listen.socket \
                     ${systemd_system_unitdir}/ce-listen.service"
RDEPENDS:${PN}-tools = "${PN}"

# ce-listen's socket holds 127.0.0.1:52032 from boot and starts the service
# with the first event (the build installs both units with the tools).
SYSTEMD_PACKAGES = "${PN}-tools"
SYSTEMD_SERVICE:${PN}-tools = "ce-listen.socket"
