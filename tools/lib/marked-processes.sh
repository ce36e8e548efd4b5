# shellcheck shell=bash
# marked_processes VAR: the pids of every process whose environment holds
# VAR with this shell's value of VAR (a mark every process of a run
# inherits, so even daemons that leave the process tree are found).
marked_processes() {
  local mark="$1=${!1}" pid entry
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    while IFS= read -r -d '' entry; do
      if [[ $entry == "$mark" ]]; then
        echo "$pid"
        break
      fi
    done 2>/dev/null </proc/"$pid"/environ || true
  done
}
