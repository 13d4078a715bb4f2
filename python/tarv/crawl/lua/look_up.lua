-- A step of begin.lua and begin_leased.lua (included where they say so):
-- looks the page up, and ends the script for an unknown or finished page.
local st = redis.call('HGET', P..'state', u)
if not st then return {'unknown', ''} end
if st == 'done' or st == 'failed' or st == 'skipped' then return {'finished', st} end
