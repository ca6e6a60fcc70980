# fish completion for tallyglass

complete -c tallyglass -f
complete -c tallyglass -l once -d 'Read once, print the status and exit'
complete -c tallyglass -l watch -d 'Keep monitoring and print the status whenever it changes'
complete -c tallyglass -l format -x -a 'text json waybar' -d 'Output format'
complete -c tallyglass -s h -l help -d 'Print a summary of the options'
complete -c tallyglass -l version -d 'Print the version and build'
complete -c tallyglass -l codex-path -r -F -d 'The Codex executable to run'
complete -c tallyglass -l fixture -r -F -d 'Read this file instead of running Codex'
complete -c tallyglass -l notification-state -x -a 'notDetermined denied authorized provisional unknown' -d 'Pretend this notification permission'
complete -c tallyglass -l poll-interval -x -d 'Seconds between readings (default 300, at least 5)'
complete -c tallyglass -l disable-codex-fallbacks -d 'Look only at the configured Codex path'
