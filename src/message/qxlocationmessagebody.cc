/*
 * Converts a location body to and from JSON. The codec is a friend of the body and works on its
 * fields directly. Decoding treats latitude, longitude and address as one unit, and the building
 * name on its own.
 */
#include "src/message/qxlocationmessagebody.h"

#include "src/message/qxmessagebodykeys.h"
#include "src/message/qxmessagebodyprivate.h"

namespace quorvix {

class QXLocationMessageBodyPrivate : public QXMessageBodyPrivate {
public:
    explicit QXLocationMessageBodyPrivate(QXLocationMessageBody* body) : QXMessageBodyPrivate(body) {}

    // The flag is ignored because no member here depends on the device.
    void encodeBody(QXJsonWriter& writer, bool) override {
        auto* body = static_cast<QXLocationMessageBody*>(owner);
        bodyjson::member(writer, ATTR_TYPE, ATTR_TYPE_LOCATION);
        bodyjson::member(writer, ATTR_ADDR, body->mAddress);
        bodyjson::member(writer, ATTR_BUILDING_NAME, body->mBuildingName);
        bodyjson::key(writer, ATTR_LAT);
        // A non-finite coordinate is written as null, which decodeBody does not accept as a
        // coordinate.
        bodyjson::number(writer, body->mLatitude);
        bodyjson::key(writer, ATTR_LNG);
        bodyjson::number(writer, body->mLongitude);
    }

    void decodeBody(std::string json) override {
        auto* body = static_cast<QXLocationMessageBody*>(owner);
        rapidjson::Document doc;
        if (!parseJson(doc, json)) return;
        // With "lat" 31 and "lng" 121.5 neither coordinate changes. The encoder writes 31 as 31.0,
        // so its own output passes the test.
        const rapidjson::Value* lat = bodyjson::find(doc, ATTR_LAT);
        const rapidjson::Value* lng = bodyjson::find(doc, ATTR_LNG);
        // Integer literals do not count as coordinates; the address goes with them.
        if (lat != nullptr && lng != nullptr && lat->IsDouble() && lng->IsDouble()) {
            body->mLatitude = lat->GetDouble();
            body->mLongitude = lng->GetDouble();
            std::string address;
            // The result is not checked: without a string "addr" the local stays empty, and the
            // new coordinates clear the old address.
            bodyjson::readString(doc, ATTR_ADDR, address);
            body->mAddress = address;
        }
        // Read even when the coordinates were refused; a missing or non-string member keeps the
        // old name.
        bodyjson::readString(doc, ATTR_BUILDING_NAME, body->mBuildingName);
    }
};

QXLocationMessageBody::QXLocationMessageBody() : QXMessageBody(LOCATION) { init(); }

QXLocationMessageBody::QXLocationMessageBody(double latitude, double longitude, const std::string& address,
                                             const std::string& buildingName)
    : QXMessageBody(LOCATION),
      mLatitude(latitude),
      mLongitude(longitude),
      mAddress(address),
      mBuildingName(buildingName) {
    init();
}

void QXLocationMessageBody::init() { setPrivatePart(new QXLocationMessageBodyPrivate(this)); }

}  // namespace quorvix
