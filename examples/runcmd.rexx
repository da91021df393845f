/* runcmd.rexx: run one KZSC command and print its response lines.
 *
 *   regina examples/runcmd.rexx [-m QMGR] command text
 *
 * Example:  regina examples/runcmd.rexx "DISPLAY QUEUE(APP.*) ALL"
 *
 * The queue manager is -m QMGR, else the environment variable ADMCMD_QMGR,
 * else the client library's default (KZSERVER=unix:PATH picks the server).
 * Prints every response line, then ADMCMDC's result string.
 * Exit code: 0 when the command ran and its first message is not an error,
 * 1 when its first message is an error (KZSnnnnE), 2 when ADMCMDC failed. */
parse arg args
qmgr = value('ADMCMD_QMGR', , 'ENVIRONMENT')
if word(args, 1) == '-m' then parse var args . qmgr args
command = strip(args)
if command == '' then do
  say 'usage: runcmd.rexx [-m QMGR] command text'
  exit 2
end

call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT

p.QM = qmgr   /* QM is never assigned: ADMCMDC reads P.QM with the value of QM as its tail */
res = ADMCMDC('p.', command, 'r.')
do i = 1 to r.0
  say strip(r.i, 'T')   /* lines carry up to three blanks of padding */
end
say res

call ADMCMDTERM
if word(res, 1) \= 0 then do
  call explain res, qmgr
  exit 2
end
if r.0 > 0 then if substr(r.1, 8, 1) == 'E' then exit 1
exit 0

/* Says on standard error why ADMCMDC failed and what to do about it. */
explain: procedure
  parse arg res, qmgr
  parse var res rc cc reason . what
  name = qmgr
  if name == '' then name = '(the default)'
  select
    when rc < 0 then msg = 'the call was refused:' res
    when word(what, 1) == 'KZCONN' & (reason == 1001 | reason == 1002) then
      msg = 'no queue manager named' name 'is running: start one with kzqm start' qmgr
    when word(what, 1) == 'KZCONN' & reason == 1005 then
      msg = 'queue manager' name 'refused the connection: run as the user that',
            'started it or ask to be added to group kzqm (a system queue',
            'manager), or give its access token in KZ_TOKEN_FILE'
    when word(what, 1) == 'KZCONN' & reason == 1003 then
      msg = 'the server at that address runs another queue manager than' name
    when word(what, 1) == 'KZGET' & reason == 3001 then
      msg = 'no reply from queue manager' name 'in time: the command may be',
            'slow or the queue manager busy; try again'
    otherwise
      msg = 'ADMCMDC failed:' res '(reason codes: docs/kzic.md)'
  end
  call lineout '<stderr>', 'error:' msg
  return
