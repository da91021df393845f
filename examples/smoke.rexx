/* smoke.rexx: call every function of the package once.
 *
 *   regina examples/smoke.rexx [QMGR]
 */
parse arg qmgr .
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
say ADMCMDINIT()
p.QM = qmgr   /* empty: the default queue manager; QM itself is never assigned */
say ADMCMDC('p.', 'PING QMGR', 'r.')
do i = 1 to r.0; say strip(r.i, 'T'); end
say ADMCMDTERM()
