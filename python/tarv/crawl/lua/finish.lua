-- Ends page ARGV[2] (once) as ARGV[4] (done, failed or skipped) with the
-- reason ARGV[5]. Returns 1, or 0 when it had ended already or is unknown.
local P, u, me, outcome, reason = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local st = redis.call('HGET', P..'state', u)
if not st or st == 'done' or st == 'failed' or st == 'skipped' then return 0 end
if st == 'running' then
  redis.call('HINCRBY', P..'counts', 'running', -1)
  local o = redis.call('HGET', P..'owner', u)
  if o then redis.call('HINCRBY', P..'worker:'..o, 'running', -1) end
  redis.call('HDEL', P..'owner', u)
else
  redis.call('HINCRBY', P..'counts', 'queued', -1)
end
redis.call('HSET', P..'state', u, outcome)
redis.call('HINCRBY', P..'counts', outcome, 1)
redis.call('HINCRBY', P..'worker:'..me, outcome, 1)
if reason ~= '' then redis.call('HSET', P..'reasons', u, reason) end
return 1
