-- Page ARGV[2], running under worker ARGV[3], goes back to queued. Returns 1,
-- or 0 when the page is not that worker's running page.
local P, u, me = ARGV[1], ARGV[2], ARGV[3]
if redis.call('HGET', P..'state', u) ~= 'running' or redis.call('HGET', P..'owner', u) ~= me then return 0 end
redis.call('HSET', P..'state', u, 'queued')
redis.call('HDEL', P..'owner', u)
redis.call('HINCRBY', P..'counts', 'running', -1)
redis.call('HINCRBY', P..'counts', 'queued', 1)
redis.call('HINCRBY', P..'worker:'..me, 'running', -1)
return 1
