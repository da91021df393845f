/* depth_report.rexx: the depth of every local queue, and how full it is.
 *
 *   regina examples/depth_report.rexx [-m QMGR] [generic-name]
 *
 * Lists the local queues matching the name (default *), parsing the
 * response lines of DISPLAY QUEUE. */
parse arg args
qmgr = value('ADMCMD_QMGR', , 'ENVIRONMENT')
if word(args, 1) == '-m' then parse var args . qmgr args
pattern = strip(args)
if pattern == '' then pattern = '*'

call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT
p.QM = qmgr   /* QM is never assigned: ADMCMDC reads P.QM with the value of QM as its tail */
p.TO = 30000   /* a large display: allow each reply 30 s */

res = ADMCMDC('p.', 'DISPLAY QUEUE('pattern') TYPE(LOCAL) MAXDEPTH DEPTH IPPROCS OPPROCS', 'r.')
call ADMCMDTERM
if word(res, 1) \= 0 then do
  say res
  call explain res, qmgr
  exit 2
end
if substr(r.1, 8, 1) == 'E' then do
  say strip(r.1, 'T')
  exit 1
end

say left('QUEUE', 48) right('DEPTH', 10) right('MAXDEPTH', 10) right('FULL%', 6),
    right('IN', 4) right('OUT', 4)
total = 0
count = 0
do i = 2 to r.0 - 1
  line = r.i
  if left(line, 6) \== 'QUEUE(' then iterate
  parse var line 'QUEUE(' name ')' ' MAXDEPTH(' maxdepth ')' ' DEPTH(' depth ')',
                ' IPPROCS(' ipprocs ')' ' OPPROCS(' opprocs ')'
  if maxdepth > 0 then full = format(100 * depth / maxdepth, , 1)
  else full = '-'
  say left(name, 48) right(depth, 10) right(maxdepth, 10) right(full, 6),
      right(ipprocs, 4) right(opprocs, 4)
  total = total + depth
  count = count + 1
end
say count 'local queues,' total 'messages'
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
