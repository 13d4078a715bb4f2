-- begin.lua with a lease of the host's cap on pages in flight taken in the
-- same step (KEYS[1]: the host's leases, ARGV[5..8]: token, now, until, cap);
-- {'host-busy', ''} when the cap is reached, nothing changed then.
local P, u, me, mine = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local token, now, until_, cap = ARGV[5], tonumber(ARGV[6]), tonumber(ARGV[7]), tonumber(ARGV[8])
-- include: look_up.lua
local o = false
if st == 'running' then
  o = redis.call('HGET', P..'owner', u)
  local live = o and ((o == me and mine == '1') or (o ~= me and redis.call('EXISTS', P..'alive:'..o) == 1))
  if live then return {'busy', o} end
end
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
if redis.call('ZCARD', KEYS[1]) >= cap then return {'host-busy', ''} end
redis.call('ZADD', KEYS[1], until_, token)
redis.call('EXPIRE', KEYS[1], math.ceil(until_ - now) + 60)
if st == 'running' then
-- include: take.lua
