/*
 * Converts tool definitions to and from bytes and answers lookups by tool name. The manager passes
 * its work on to one DefinitionSet, adding only the fallbacks for undefined tools. The two halves
 * of the byte format must keep the same field order.
 */
#include "content/tooldef.h"

namespace
{
// Initialised by position, so the strings must follow the field order of DefinitionSetTexts.
const DefinitionSetTexts TOOL_TEXTS = {
    "registerTool: registering tool ",
    "tdef: ",
    "tdef: ",
    " because tool was defined",
    "unsupported ToolDefManager version",
    "ToolDefManager: stream ended early",
};
const char *const TOOLDEF_ENDED = "ToolDefinition: stream ended early";
} // namespace

void ToolDefinition::serialize(std::ostream &os) const
{
	writeU8(os, 0);
	os << serializeString(imagename);
	const ToolDiggingSpec &p = properties;
	for (f32 v :
	     {p.basetime, p.dt_weight, p.dt_crackiness, p.dt_crumbliness, p.dt_cuttability,
	      p.basedurability, p.dd_weight, p.dd_crackiness, p.dd_crumbliness, p.dd_cuttability})
		writeFloatMilli(os, v);
	// Stays last, because deSerialize() accepts data that stops just before it.
	writeFloatMilli(os, p.full_punch_interval);
}

void ToolDefinition::deSerialize(std::istream &is)
{
	readExpectedU8(is, 0, TOOLDEF_ENDED, "unsupported ToolDefinition version");
	imagename = deSerializeString(is);
	ToolDiggingSpec &p = properties;
	// Pointers let the loop fill the fields in place, in the order serialize() lists them.
	for (f32 *v : {&p.basetime, &p.dt_weight, &p.dt_crackiness, &p.dt_crumbliness,
	               &p.dt_cuttability, &p.basedurability, &p.dd_weight, &p.dd_crackiness,
	               &p.dd_crumbliness, &p.dd_cuttability})
		*v = readFloatMilli(is);
	// Checked before the peek, so data missing a required factor is an error and is not taken for
	// the older, shorter form.
	checkNotEnded(is, TOOLDEF_ENDED);
	// Older data ends here and keeps the interval the definition had.
	if (is.peek() == std::char_traits<char>::eof())
		return;
	// Read into a local first: if the value is cut short, the exception leaves the previous
	// interval in place.
	const f32 interval = readFloatMilli(is);
	checkNotEnded(is, TOOLDEF_ENDED);
	p.full_punch_interval = interval;
}

CToolDefManager::CToolDefManager() : m_definitions(TOOL_TEXTS) {}

CToolDefManager::~CToolDefManager()
{
	// During destruction this virtual call runs this class's own clear().
	clear();
}

const ToolDefinition *CToolDefManager::getToolDefinition(const std::string &toolname) const
{
	return m_definitions.get(toolname);
}

std::string CToolDefManager::getImagename(const std::string &toolname) const
{
	const ToolDefinition *def = getToolDefinition(toolname);
	// An undefined tool and one without an image both give an empty string.
	return def ? def->imagename : "";
}

// Returns a copy, which stays valid after the tool is replaced. With neither definition present,
// the result has basetime 0.75, basedurability 50 and a punch interval of 2 seconds.
ToolDiggingSpec CToolDefManager::getDiggingProperties(const std::string &toolname) const
{
	const ToolDefinition *def = getToolDefinition(toolname);
	if (!def)
		def = getToolDefinition("");
	return def ? def->properties : ToolDiggingSpec();
}

std::string CToolDefManager::getAlias(const std::string &name) const
{
	return m_definitions.getAlias(name);
}

void CToolDefManager::serialize(std::ostream &os) const
{
	m_definitions.serialize(os);
}

bool CToolDefManager::registerTool(std::string toolname, const ToolDefinition &def)
{
	m_definitions.add(toolname, def);
	return true;
}

void CToolDefManager::clear()
{
	m_definitions.clear();
}

void CToolDefManager::setAlias(const std::string &name, const std::string &convert_to)
{
	m_definitions.setAlias(name, convert_to);
}

void CToolDefManager::deSerialize(std::istream &is)
{
	m_definitions.deSerialize(is);
}
