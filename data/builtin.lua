-- Run before every mod: the lists the engine calls, and the functions that fill them.

local lists = {
	globalstep = "registered_globalsteps",
	on_chat_message = "registered_on_chat_messages",
	on_newplayer = "registered_on_newplayers",
	on_dieplayer = "registered_on_dieplayers",
	on_respawnplayer = "registered_on_respawnplayers",
	on_placenode = "registered_on_placenodes",
	on_dignode = "registered_on_dignodes",
	on_punchnode = "registered_on_punchnodes",
	on_generated = "registered_on_generateds",
}

for _, list in pairs(lists) do
	voxelund[list] = {}
end
voxelund.creative_inventory = {}

-- The engine calls every entry of these lists, so only functions may join them.
for event, list in pairs(lists) do
	local name = "register_" .. event
	voxelund[name] = function(func)
		if type(func) ~= "function" then
			error(name .. ": function expected, got " .. type(func), 2)
		end
		table.insert(voxelund[list], func)
	end
end
