/* The package registered anew after ADMCMDTERM; lower-case entry names. */
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT
call ADMCMDTERM
say RxFuncQuery('ADMCMDINIT')
call RxFuncAdd 'AINIT', 'ADMCMD', 'admcmdinit'
admcmdtrace = '*'
say AINIT()
say ADMCMDTERM()
