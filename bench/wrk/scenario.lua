-- One benchmark scenario for wrk, chosen by the SCENARIO environment variable; the data set's
-- tokens and ids come from the file named by BENCH_DATA. Every request names a client address in
-- X-Forwarded-For (the server trusts 127.0.0.1 as a proxy), drawn from 65,536 addresses, so the
-- per-client rate limit applies per simulated client.
dofile(os.getenv("BENCH_DATA"))
local scenario = os.getenv("SCENARIO")
local words = {"Product 1", "duct 42", "SKU-77", "benchmark", "Product 9"}

math.randomseed(os.time() + math.floor(os.clock() * 1000000))

local function client()
  return "10.0." .. math.random(0, 255) .. "." .. math.random(0, 255)
end

local function pick(list)
  return list[math.random(#list)]
end

-- The pay scenario's orders created by this thread and not yet paid: (store, id) pairs.
local unpaid = {}

local function create_order(s, headers)
  local p = products[s]
  local a, b, c = math.random(#p), math.random(#p), math.random(#p)
  while b == a do b = math.random(#p) end
  while c == a or c == b do c = math.random(#p) end
  local body = '{"customer_name":"Bench","items":['
    .. '{"product_id":"' .. p[a] .. '","quantity":1,"unit_price":2.5},'
    .. '{"product_id":"' .. p[b] .. '","quantity":2,"unit_price":3},'
    .. '{"product_id":"' .. p[c] .. '","quantity":1,"unit_price":4.25}]}'
  headers["Content-Type"] = "application/json"
  return wrk.format("POST", "/api/v1/orders", headers, body)
end

request = function()
  local s = math.random(#tokens)
  local headers = {
    ["Authorization"] = "Bearer " .. tokens[s],
    ["X-Forwarded-For"] = client(),
  }
  if scenario == "product" then
    return wrk.format("GET", "/api/v1/products/" .. pick(products[s]), headers)
  elseif scenario == "page" then
    return wrk.format("GET", "/api/v1/products?page=" .. math.random(1, 50) .. "&page_size=20", headers)
  elseif scenario == "search" then
    return wrk.format("GET", "/api/v1/products?page=1&page_size=20&search=" .. pick(words):gsub(" ", "%%20"), headers)
  elseif scenario == "order" then
    return wrk.format("GET", "/api/v1/orders/" .. pick(orders[s]), headers)
  elseif scenario == "create" then
    return create_order(s, headers)
  elseif scenario == "pay" then
    -- An order this thread created is paid next; otherwise one is created (in its store).
    local order = table.remove(unpaid, 1)
    if order == nil then
      return create_order(s, headers)
    end
    headers["Authorization"] = "Bearer " .. tokens[order.store]
    headers["Content-Type"] = "application/json"
    return wrk.format("PATCH", "/api/v1/orders/" .. order.id .. "/payment", headers,
      '{"status":"PAID"}')
  elseif scenario == "report30" then
    -- The last 30 days, a bucket a day.
    return wrk.format("GET", "/api/v1/reports/sales?from=" .. os.date("!%Y-%m-%d", os.time() - 29 * 86400)
      .. "&to=" .. os.date("!%Y-%m-%d") .. "&interval=day", headers)
  elseif scenario == "report12m" then
    -- Twelve months, a bucket a month.
    return wrk.format("GET", "/api/v1/reports/sales?from=" .. os.date("!%Y-%m-01", os.time() - 335 * 86400)
      .. "&to=" .. os.date("!%Y-%m-%d") .. "&interval=month", headers)
  elseif scenario == "dashboard" then
    return wrk.format("GET", "/api/v1/dashboard", headers)
  elseif scenario == "login" then
    headers["Authorization"] = nil
    headers["Content-Type"] = "application/json"
    return wrk.format("POST", "/api/v1/auth/login", headers,
      '{"email":"' .. emails[s] .. '","password":"password123"}')
  end
  error("unknown SCENARIO " .. tostring(scenario))
end

-- A thread's connections interleave, so a created order's store is read back from its answer:
-- the store whose products it holds.
if scenario == "pay" then
  local store_of = {}
  for s, list in ipairs(products) do
    for _, id in ipairs(list) do store_of[id] = s end
  end
  response = function(status, headers, body)
    if status ~= 201 then return end
    local id = body:match('"id":"([0-9a-f-]+)"')
    local product = body:match('"product_id":"([0-9a-f-]+)"')
    if id and product and store_of[product] then
      table.insert(unpaid, {id = id, store = store_of[product]})
    end
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %.3f %d %d %.3f %.3f\n", summary.requests,
    summary.duration / 1e6, e.status, e.connect + e.read + e.write + e.timeout,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
