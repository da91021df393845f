/* define_queues.rexx: make the queues of a list file exist, as described.
 *
 *   regina examples/define_queues.rexx [-m QMGR] listfile
 *
 * Each line of the list file names one queue, its type and the attributes
 * it should have; blank lines and lines starting with # are skipped:
 *
 *   # name        type   attributes
 *   APP.IN        LOCAL  MAXDEPTH(10000) DESCR('Orders in')
 *   APP.ORDERS    ALIAS  TARGET(APP.IN)
 *
 * A queue that does not exist is defined; one that exists is altered to the
 * given attributes, so running the program again changes nothing. A queue
 * of another type is reported and left alone. The exit code is the number
 * of lines that failed. */
parse arg args
qmgr = value('ADMCMD_QMGR', , 'ENVIRONMENT')
if word(args, 1) == '-m' then parse var args . qmgr args
file = strip(args)
if file == '' then do
  say 'usage: define_queues.rexx [-m QMGR] listfile'
  exit 1
end
if stream(file, 'C', 'QUERY EXISTS') == '' then do
  call lineout '<stderr>', 'error: cannot read the list file' file
  exit 1
end

call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT
p.QM = qmgr   /* QM is never assigned: ADMCMDC reads P.QM with the value of QM as its tail */
/* Reach the queue manager once before changing anything. */
res = ADMCMDC('p.', 'PING QMGR', 'r.')
if word(res, 1) \= 0 then do
  call explain res, qmgr
  call ADMCMDTERM
  exit 1
end

failed = 0
lineno = 0
do while lines(file) > 0
  line = linein(file)
  lineno = lineno + 1
  if strip(line) == '' | left(strip(line), 1) == '#' then iterate
  parse var line name type attrs
  attrs = strip(attrs)
  msg = run('DEFINE QUEUE('name') TYPE('type') NOREPLACE' attrs)
  if left(msg, 8) == 'KZS7002E' then do        /* exists: bring it in line */
    if attrs == '' then msg = 'KZS0000I Queue' name 'unchanged'
    else msg = run('ALTER QUEUE('name') TYPE('type')' attrs)
  end
  say left(name, 30) msg
  if substr(msg, 8, 1) == 'E' then failed = failed + 1
end
call stream file, 'C', 'CLOSE'

call ADMCMDTERM
say failed 'failed'
exit failed

/* Runs one command; returns its first response line, or the ADMCMDC
 * result string when the exchange itself failed. */
run: procedure expose p.
  parse arg command
  res = ADMCMDC('p.', command, 'r.')
  if word(res, 1) \= 0 | r.0 = 0 then return 'KZS----E' res
  return strip(r.1, 'T')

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
