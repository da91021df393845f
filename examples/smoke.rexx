/* smoke.rexx: call every function of the package once.
 *
 *   regina examples/smoke.rexx [QMGR]
 */
parse arg qm .
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
say ADMCMDINIT()
p.QM = qm   /* empty: the default queue manager */
say ADMCMDC('p.', 'PING QMGR', 'r.')
do i = 1 to r.0; say strip(r.i, 'T'); end
say ADMCMDTERM()
