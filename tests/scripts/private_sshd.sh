# Sourced by the shell tests that need machines to log in to: a private
# OpenSSH server on a free loopback port, started as a non-daemon with its own
# host key and authorized key in a folder of the test's, reached as node1 and
# node2 through a client configuration of its own, and stopped by its PID.
#
#   start_private_sshd FOLDER NODE_PATH NODE_HOME [SSHD_CONFIG_LINE...]
#       makes the keys and configurations in FOLDER and starts sshd, whose
#       logins get NODE_PATH as their PATH and NODE_HOME as their home (bash
#       reads ~/.bashrc even for a command from sshd, and this machine's
#       account may have one that changes the PATH or is slow), and
#       NODE_HOME/tmp as their TMPDIR; sets
#       sshd_pid, ssh_port and ssh_config (the client's file, for ssh -F).
#       Its log, $FOLDER/sshd.log, names every connection ("Connection
#       from").
#   stop_private_sshd
#       ends its connections (its children, which outlive the listener and
#       would keep a shared connection's ssh on this side alive), then sshd.
#   private_sshd_connections
#       how many connections it has taken so far.
#
# Needs ssh, ssh-keygen and /usr/sbin/sshd; as root, /run/sshd.

sshd_pid=""
ssh_port=""
ssh_config=""
private_sshd_dir=""

# port_is_free PORT: nothing answers on 127.0.0.1:PORT (bash's own connect,
# so that no other package is needed).
port_is_free() {
    ! (: <>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_private_sshd() {
    local dir="$1" node_path="$2" node_home="$3" port line
    shift 3
    private_sshd_dir="$dir"
    mkdir -p "$dir" "$node_home/tmp"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
    for port in $(seq 2290 2299); do
        port_is_free "$port" || continue
        {
            cat <<EOF
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/client_key.pub
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv PATH=$node_path HOME=$node_home TMPDIR=$node_home/tmp
LogLevel VERBOSE
EOF
            for line in "$@"; do
                printf '%s\n' "$line"
            done
        } >"$dir/sshd_config"
        cat >"$dir/config" <<EOF
Host node1 node2
    HostName 127.0.0.1
    Port $port
    User $(id -un)
    IdentityFile $dir/client_key
    IdentitiesOnly yes
    HostKeyAlias kernpix-test-sshd
    UserKnownHostsFile $dir/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
    LogLevel ERROR
EOF
        echo "kernpix-test-sshd $(cut -d ' ' -f 1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
        /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
        sshd_pid=$!
        for _ in $(seq 50); do
            if ssh -F "$dir/config" node1 true 2>/dev/null; then
                ssh_port="$port"
                ssh_config="$dir/config"
                return 0
            fi
            kill -0 "$sshd_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$sshd_pid" 2>/dev/null || true
        wait "$sshd_pid" 2>/dev/null || true
        sshd_pid=""
    done
    echo "FAILED: no private sshd could be started"
    cat "$dir/sshd.log"
    return 1
}

stop_private_sshd() {
    local stat fields parent
    [ -n "$sshd_pid" ] || return 0
    for stat in /proc/[0-9]*/stat; do
        read -r fields 2>/dev/null <"$stat" || continue
        # After the name in parentheses: the state, then the parent's PID.
        read -r _ parent _ <<<"${fields##*) }"
        [ "$parent" != "$sshd_pid" ] || kill "${stat//[^0-9]/}" 2>/dev/null || true
    done
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=""
}

private_sshd_connections() {
    grep -c 'Connection from' "$private_sshd_dir/sshd.log" || true
}
