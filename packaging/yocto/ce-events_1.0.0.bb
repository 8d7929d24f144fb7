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

inherit cmake pkgconfig

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DCE_WERROR=OFF"

# The library alone needs nothing but libc; the tools need the C++ runtime,
# which the image carries (libstdc++), and libpcap for --read and --monitor.
PACKAGECONFIG ??= "tools"
PACKAGECONFIG[tools] = "-DCE_BUILD_TOOLS=ON -DCE_STATIC_CXX_RUNTIME=OFF,-DCE_BUILD_TOOLS=OFF"
PACKAGECONFIG[pcap] = "-DCE_WITH_LIBPCAP=ON,-DCE_WITH_LIBPCAP=OFF,libpcap"

PACKAGES =+ "${PN}-tools"
FILES:${PN}-tools = "${bindir}/ce-listen ${bindir}/ce-send \
                     ${datadir}/ce-events \
                     ${systemd_system_unitdir}/ce-listen.socket \
                     ${systemd_system_unitdir}/ce-listen.service"
RDEPENDS:${PN}-tools = "${PN}"

# The systemd units of ce-listen, where the sources have them.
do_install:append() {
    for unit in ce-listen.socket ce-listen.service; do
        if [ -f ${S}/packaging/systemd/$unit ]; then
            install -D -m 0644 ${S}/packaging/systemd/$unit \
                ${D}${systemd_system_unitdir}/$unit
        fi
    done
}
