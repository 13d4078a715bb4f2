-- A worker begins page ARGV[2] (ARGV[4]: whether this process works on it
-- now): {'begin', ''}, {'takeover', dead owner}, {'busy', owner},
-- {'finished', state} or {'unknown', ''}.
local P, u, me, mine = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
-- include: look_up.lua
if st == 'running' then
  local o = redis.call('HGET', P..'owner', u)
  local live = o and ((o == me and mine == '1') or (o ~= me and redis.call('EXISTS', P..'alive:'..o) == 1))
  if live then return {'busy', o} end
-- include: take.lua
