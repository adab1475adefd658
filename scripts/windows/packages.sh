# Sourced by the Windows scripts: Debian packages installed on demand, and
# the source lines apt-get source needs.

# Installs those of the named packages that are missing.
need_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo env DEBIAN_FRONTEND=noninteractive "$@"; fi
}

# Source packages come from the archives apt already uses for binary ones: each
# deb822 stanza of sources.list.d and each `deb` line of sources.list, copied
# as deb-src into a file of our own.
enable_source_packages() {
    apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:' && return 0
    local lines
    lines=$({
        shopt -s nullglob
        for file in /etc/apt/sources.list.d/*.sources; do
            [ "$(basename "$file")" = keltra-deb-src.sources ] && continue
            sed -e 's/^Types:.*/Types: deb-src/' "$file"
            echo
        done
    })
    [ -f /etc/apt/sources.list ] &&
        lines+=$'\n'$(sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list)
    if grep -q '^Types: deb-src' <<<"$lines"; then
        printf '%s\n' "$lines" | grep -v '^deb-src ' | as_root tee /etc/apt/sources.list.d/keltra-deb-src.sources >/dev/null
    fi
    if grep -q '^deb-src ' <<<"$lines"; then
        grep '^deb-src ' <<<"$lines" | as_root tee /etc/apt/sources.list.d/keltra-deb-src.list >/dev/null
    fi
    as_root apt-get update -qq
}

# The cross toolchain for 64-bit Windows and what building the dependencies needs.
WINDOWS_BUILD_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
                        libz-mingw-w64-dev binutils-mingw-w64-x86-64 dpkg-dev make perl)
