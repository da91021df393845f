/* Loads the installed package and pings the queue manager named on the command line. */
parse arg qm
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
say ADMCMDINIT()
result = ADMCMDC(qm, 'PING QMGR', 'resp.')
do i = 1 to resp.0
  say 'line' i':' resp.i
end
say result
say ADMCMDTERM()
