# Sourced by the scripts that try Travik on a fresh Debian 12: the machine's own Debian mirror,
# and a minimal Debian 12 root made with debootstrap.

# Prints the address of the first source in the machine's apt configuration that serves
# Debian 12 (bookworm) main, from one-line .list files and deb822 .sources files alike.
debian_mirror() {
    local files=() file
    [[ -f /etc/apt/sources.list ]] && files+=(/etc/apt/sources.list)
    for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -f "$file" ]] && files+=("$file")
    done
    [[ ${#files[@]} -gt 0 ]] || return 1
    awk '
        function take(types, uris, suites, comps) {
            if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ &&
                comps ~ /(^| )main( |$)/ && uris != "") {
                split(uris, u, " "); print u[1]; found = 1; exit
            }
        }
        # A stanza ends at a blank line or at the end of its file.
        FNR == 1 { take(types, uris, suites, comps); types = uris = suites = comps = "" }
        /^[ \t]*#/ { next }
        FILENAME ~ /\.list$/ && $1 == "deb" {
            i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
            comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
            take("deb", $i, $(i + 1), comps); next
        }
        FILENAME ~ /\.sources$/ {
            if ($0 ~ /^[ \t]*$/) { take(types, uris, suites, comps); types = uris = suites = comps = ""; next }
            key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ /, "")
            if (key == "types") types = $0; else if (key == "uris") uris = $0
            else if (key == "suites") suites = $0; else if (key == "components") comps = $0
        }
        END { if (!found) take(types, uris, suites, comps); exit found ? 0 : 1 }
    ' "${files[@]}"
}

# make_debian_root ROOT: a minimal Debian 12 in ROOT (left as it is when it is already there),
# with the host's name resolution and /proc mounted; unmount_debian_root undoes the mount.
make_debian_root() {
    local root=$1 mirror
    command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null
    if [[ ! -x "$root/usr/bin/apt-get" ]]; then
        mirror=$(debian_mirror) || {
            echo "no Debian 12 source in this machine's apt configuration" >&2
            return 1
        }
        debootstrap --variant=minbase bookworm "$root" "$mirror" >/dev/null
    fi
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
}

unmount_debian_root() {
    umount "$1/proc" 2>/dev/null || true
}
