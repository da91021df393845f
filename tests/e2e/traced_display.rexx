/* traced_display.rexx QMGR PATTERN: a display with reply tracing on, so
 * that a watcher can act part-way; then the outcome: "RESULT: ...",
 * "COUNT: n" and "GOOD: g", the number of lines 1..n that are intact. */
parse arg qm pattern .
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT
p.QM = qm
p.TO = 5000
admcmdtrace = 'COM'
res = ADMCMDC('p.', 'DISPLAY QUEUE('pattern') ALL', 'r.')
admcmdtrace = ''
good = 0
do i = 1 to r.0
  if i = 1 then ok = left(r.i, 8) == 'KZS0011I'
  else ok = left(r.i, 6) == 'QUEUE('
  if ok then good = good + 1
end
say 'RESULT:' res
say 'COUNT:' r.0
say 'GOOD:' good
call ADMCMDTERM
exit 0
