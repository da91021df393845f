/* kzsc_define.rexx QMGR PREFIX COUNT: COUNT defines PREFIX.0001 ... through
 * ADMCMDC; prints "calls n seconds s failed f" for the loop alone. */
parse arg qm prefix count .
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT
p.QM = qm
p.TO = 30000
failed = 0
call ADMCMDC 'p.', 'PING QMGR', 'r.'   /* warm-up */
call time 'R'
do i = 1 to count
  if ADMCMDC('p.', 'DEFINE QUEUE('prefix'.'right(i, 4, '0')') TYPE(LOCAL)', 'r.') \== ,
     '0 0 0 ADMCMDC OK' then failed = failed + 1
end
s = time('E')
say 'calls' count 'seconds' s 'failed' failed
call ADMCMDTERM
