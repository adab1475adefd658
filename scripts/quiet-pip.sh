# Sourced by the set-up scripts. `quiet_pip PYTHON ARGS...` runs PYTHON's pip
# without its notes about package sources this machine does not have.
quiet_pip() { "$1" -m pip "${@:2}" 2> >(grep -v 'is ignored: it is neither a file nor a directory' >&2); }
