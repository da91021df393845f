/* kzsc_ping.rexx QMGR COUNT: COUNT calls of ADMCMDC('QM', 'PING QMGR', 'r.');
 * prints "calls n seconds s failed f" for the loop alone. */
parse arg qm count .
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT
failed = 0
call ADMCMDC qm, 'PING QMGR', 'r.'   /* warm-up */
call time 'R'
do i = 1 to count
  if ADMCMDC(qm, 'PING QMGR', 'r.') \== '0 0 0 ADMCMDC OK' then failed = failed + 1
end
s = time('E')
say 'calls' count 'seconds' s 'failed' failed
call ADMCMDTERM
