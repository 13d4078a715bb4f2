-- A step of begin.lua and begin_leased.lua (included where they say so),
-- inside their "if st == 'running' then": takes the page over from its dead
-- owner `o`, or (after the "end") begins a queued page.
  if o then redis.call('HINCRBY', P..'worker:'..o, 'running', -1) end
  redis.call('HSET', P..'owner', u, me)
  redis.call('HINCRBY', P..'worker:'..me, 'running', 1)
  return {'takeover', o or ''}
end
redis.call('HSET', P..'state', u, 'running')
redis.call('HSET', P..'owner', u, me)
redis.call('HINCRBY', P..'counts', 'queued', -1)
redis.call('HINCRBY', P..'counts', 'running', 1)
redis.call('HINCRBY', P..'worker:'..me, 'running', 1)
return {'begin', ''}
