/* ADMCMDTERM when neither ADMCMDC nor ADMCMDINIT is registered. */
call RxFuncAdd 'ADMCMDTERM', 'ADMCMD', 'ADMCMDTERM'
admcmdtrace = 'TERM'
say ADMCMDTERM()
