/* commands.rexx QMGR FILE [TO]: runs each line of FILE as one command and
 * prints "> command", the response lines without their padding, then
 * "= count result". */
parse arg qm file to .
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT
p.QM = qm
if to \= '' then p.TO = to
do while lines(file) > 0
  command = linein(file)
  if command = '' then iterate
  drop r.
  res = ADMCMDC('p.', command, 'r.')
  say '>' command
  do i = 1 to r.0
    say strip(r.i, 'T')
  end
  say '=' r.0 res
end
call ADMCMDTERM
exit 0
