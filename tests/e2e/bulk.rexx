/* bulk.rexx QMGR PREFIX COUNT [SHORT]: defines COUNT local queues
 * PREFIX.0001 ..., then displays PREFIX.* with TO unset, TO 0 and TO SHORT
 * (default 30) and checks that every line arrived: "display TO=x count=n
 * bad=b result" per display. */
parse arg qm prefix count short .
if short = '' then short = 30
call RxFuncAdd 'ADMCMDINIT', 'ADMCMD', 'ADMCMDINIT'
call ADMCMDINIT
p.QM = qm
failed = 0
do i = 1 to count
  res = ADMCMDC('p.', 'DEF QUEUE('prefix'.'right(i, 4, '0')') TYPE(LOCAL)', 'r.')
  if res \== '0 0 0 ADMCMDC OK' | left(r.1, 8) \== 'KZS0020I' then failed = failed + 1
end
say 'defined' count - failed 'failed' failed
do t = 1 to 3
  drop p.TO
  select
    when t = 2 then p.TO = 0
    when t = 3 then p.TO = short
    otherwise nop
  end
  drop r.
  res = ADMCMDC('p.', 'DISPLAY QUEUE('prefix'.*) ALL', 'r.')
  bad = 0
  if left(r.1, 8) \== 'KZS0011I' then bad = bad + 1
  do i = 2 to r.0 - 1
    want = 'QUEUE('prefix'.'right(i - 1, 4, '0')') TYPE(LOCAL) '
    if left(r.i, length(want)) \== want then bad = bad + 1
  end
  last = r.0
  if strip(r.last, 'T') \== 'KZS0019I' count 'objects displayed' then bad = bad + 1
  say 'display TO='value('p.TO') 'count='r.0 'bad='bad res
end
call ADMCMDTERM
exit 0
