/*
 * Checks what an object inherits from ClientActiveObject when it overrides just its type, and how
 * create() finds a factory by type number.
 */
#include <string>

#include <gtest/gtest.h>

#include "client/clientobject.h"
#include "support/logcapture.h"

namespace
{

// Overrides getType() alone, so the other calls in the tests run the base versions. make() has the
// shape that registerType() takes.
class PlainObject : public ClientActiveObject
{
public:
	PlainObject(IGameDef *gamedef, ClientEnvironment *env) : ClientActiveObject(0, gamedef, env)
	{
	}
	u8 getType() const override { return 201; }

	static ClientActiveObject *make(IGameDef *gamedef, ClientEnvironment *env)
	{
		return new PlainObject(gamedef, env);
	}
};

class OtherObject : public PlainObject
{
public:
	using PlainObject::PlainObject;
	u8 getType() const override { return 202; }

	static ClientActiveObject *make(IGameDef *gamedef, ClientEnvironment *env)
	{
		return new OtherObject(gamedef, env);
	}
};

TEST(ClientActiveObject, BaseSlotsGiveTheirDefaults)
{
	PlainObject object(nullptr, nullptr);
	// These calls give no result to compare; they have to return normally with null arguments.
	object.addToScene(nullptr, nullptr, nullptr);
	object.updateLight(7);
	object.step(0.1f, nullptr);
	object.processMessage("x");
	object.initialize("y");
	object.removeFromScene();
	EXPECT_EQ(object.getLightPosition(), v3s16(0, 0, 0));
	EXPECT_EQ(object.getSelectionBox(), nullptr);
	EXPECT_EQ(object.getCollisionBox(), nullptr);
	EXPECT_EQ(object.getPosition(), v3f(0, 0, 0));
	EXPECT_TRUE(object.doShowSelectionBox());
	EXPECT_EQ(object.getInfoText(), "");
	EXPECT_FALSE(object.reportPunchLocally("tool", v3f(1, 0, 0)));
	EXPECT_EQ(object.getId(), 0);
}

TEST(ClientActiveObject, CreatesRegisteredKindsOnly)
{
	ClientActiveObject::registerType(201, PlainObject::make);
	// The second factory for 201 is ignored: had it replaced the first, getType() would give 202.
	ClientActiveObject::registerType(201, OtherObject::make);
	ClientActiveObject *object = ClientActiveObject::create(201, nullptr, nullptr);
	ASSERT_NE(object, nullptr);
	EXPECT_EQ(object->getType(), 201);
	delete object;

	DstreamCapture capture;
	// An unknown type gives null and a warning, so a caller has to check the result before using
	// it.
	EXPECT_EQ(ClientActiveObject::create(99, nullptr, nullptr), nullptr);
	EXPECT_EQ(capture.text(), "WARNING: ClientActiveObject: No factory for type=99\n");
}

} // namespace
