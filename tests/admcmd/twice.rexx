/* Calling ADMCMDINIT twice, with arguments that it ignores. */
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
say ADMCMDINIT()
admcmdtrace = 'INIT'
say ADMCMDINIT('extra', , 'args')
drop admcmdtrace
say ADMCMDTERM('ignored')
