-- bench/scale's requests: scenario.lua's (same words, same random client addresses), with every
-- answer's status checked. wrk itself counts only statuses of 400 and above; here any answer
-- outside 2xx is counted, and the first one's status and body are printed, so a size whose
-- requests fail cannot pass as fast.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "scenario.lua")

local threads = {}
setup = function(thread)
  table.insert(threads, thread)
end

bad = 0
first_bad = ""
response = function(status, headers, body)
  if status < 200 or status > 299 then
    bad = bad + 1
    if first_bad == "" then
      first_bad = status .. " " .. string.sub(body or "", 1, 300):gsub("[\r\n]", " ")
    end
  end
end

done = function(summary, latency, requests)
  local bad_total, first = 0, ""
  for _, thread in ipairs(threads) do
    bad_total = bad_total + thread:get("bad")
    local f = thread:get("first_bad")
    if first == "" and f ~= "" then first = f end
  end
  local e = summary.errors
  io.write(string.format("RESULT %d %.3f %d %d %.3f %.3f\n", summary.requests,
    summary.duration / 1e6, bad_total, e.connect + e.read + e.write + e.timeout,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
  if first ~= "" then
    io.write("FIRST_BAD " .. first .. "\n")
  end
end
