/* kzsc_display.rexx QMGR PATTERN COUNT: COUNT displays through ADMCMDC;
 * prints "lines n seconds s failed f" for the loop alone. */
parse arg qm pattern count .
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT
p.QM = qm
p.TO = 30000
failed = 0
lines = 0
call ADMCMDC 'p.', 'DISPLAY QUEUE('pattern') ALL', 'r.'   /* warm-up */
call time 'R'
do i = 1 to count
  drop r.
  if ADMCMDC('p.', 'DISPLAY QUEUE('pattern') ALL', 'r.') \== '0 0 0 ADMCMDC OK' then
    failed = failed + 1
  lines = lines + r.0
end
s = time('E')
say 'lines' lines 'seconds' s 'failed' failed
call ADMCMDTERM
