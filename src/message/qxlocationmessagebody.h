/*
 * Holds a pair of coordinates with an address and a building name. The setters store values
 * unchecked, and the codec installed by init() reads and writes the same fields.
 */
#pragma once

#include <string>

#include "src/message/qxmessagebody.h"

namespace quorvix {

class QXLocationMessageBody : public QXMessageBody {
public:
    // Coordinates a body holds until it is given real ones.
    static constexpr double kNoCoordinate = -999.0;

    QXLocationMessageBody();
    QXLocationMessageBody(double latitude, double longitude, const std::string& address,
                          const std::string& buildingName);
    void dummy() const override {}

    double latitude() const { return mLatitude; }
    double longitude() const { return mLongitude; }
    const std::string& address() const { return mAddress; }
    const std::string& buildingName() const { return mBuildingName; }
    void setLatitude(double latitude) { mLatitude = latitude; }
    void setLongitude(double longitude) { mLongitude = longitude; }
    void setAddress(const std::string& address) { mAddress = address; }
    void setBuildingName(const std::string& buildingName) { mBuildingName = buildingName; }

private:
    // Lets the codec fill the fields directly instead of through the setters.
    friend class QXLocationMessageBodyPrivate;
    void init();

    // Encoded like any other value: a body never given coordinates writes -999.0 for both, and
    // decoding takes them back as they are.
    double mLatitude = kNoCoordinate;
    double mLongitude = kNoCoordinate;
    std::string mAddress;
    std::string mBuildingName;
};

}  // namespace quorvix
