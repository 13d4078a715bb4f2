-- Counts page ARGV[2] written to the archive by worker ARGV[3], and a
-- duplicate when it was written before. Returns how often it was written.
local P, u, me = ARGV[1], ARGV[2], ARGV[3]
local n = redis.call('HINCRBY', P..'records', u, 1)
redis.call('HINCRBY', P..'counts', 'written', 1)
redis.call('HINCRBY', P..'worker:'..me, 'written', 1)
if n > 1 then
  redis.call('HINCRBY', P..'counts', 'duplicates', 1)
  redis.call('HINCRBY', P..'worker:'..me, 'duplicates', 1)
end
return n
