/* Registers the package, traces both functions, removes it again. */
admcmdtrace = 'INIT TERM'
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
say ADMCMDINIT()
say RxFuncQuery('ADMCMDC') RxFuncQuery('ADMCMDTERM')
say ADMCMDTERM()
say RxFuncQuery('ADMCMDC') RxFuncQuery('ADMCMDTERM') RxFuncQuery('ADMCMDINIT')
