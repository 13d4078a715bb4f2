-- Admits the URLs in ARGV[3..] not seen before as queued pages, within the
-- page limit ARGV[2] (0: none), and notes each in KEYS[1] (the pending
-- children of the page that found them). Returns the URLs admitted.
local P, maxp = ARGV[1], tonumber(ARGV[2])
local out = {}
for i = 3, #ARGV do
  local u = ARGV[i]
  if redis.call('HEXISTS', P..'state', u) == 0 then
    local n = tonumber(redis.call('HGET', P..'counts', 'admitted') or '0')
    if maxp > 0 and n >= maxp then break end
    redis.call('HSET', P..'state', u, 'queued')
    redis.call('HINCRBY', P..'counts', 'admitted', 1)
    redis.call('HINCRBY', P..'counts', 'queued', 1)
    redis.call('SADD', KEYS[1], u)
    out[#out+1] = u
  end
end
return out
