-- Reserves the host's next turn (KEYS[1]) ARGV[2] seconds after the last one;
-- returns how long to wait for it from ARGV[1] (now), as text.
local now, delay = tonumber(ARGV[1]), tonumber(ARGV[2])
local start = math.max(now, tonumber(redis.call('GET', KEYS[1]) or '0'))
redis.call('SET', KEYS[1], tostring(start + delay), 'EX', math.ceil(start + delay - now) + 60)
return tostring(start - now)
