/*
 * Pins the JSON text of the message bodies and the rules for reading it back. The tests go through
 * each body's private part: encode wraps its members in an object, decode hands it raw text.
 * Expected strings are compared in full, so member order and the spelling of numbers count too.
 * Decoding is often tried on a filled body, because a missing or mistyped member may have to leave
 * the old value alone. Attachment tests also use real files, which their fixture creates and
 * removes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>

#include "src/message/qxcmdmessagebody.h"
#include "src/message/qxcustommessagebody.h"
#include "src/message/qxfilemessagebody.h"
#include "src/message/qximagemessagebody.h"
#include "src/message/qxlocationmessagebody.h"
#include "src/message/qxmessagebodyprivate.h"
#include "src/message/qxtextmessagebody.h"
#include "src/message/qxvideomessagebody.h"
#include "src/message/qxvoicemessagebody.h"

namespace quorvix {
namespace {

// encodeBody writes members only, so the object has to be opened and closed around it. withLocal
// adds the local path and download state members of attachments.
std::string encode(QXMessageBody& body, bool withLocal = false) {
    rapidjson::StringBuffer buffer;
    QXJsonWriter writer(buffer);
    writer.StartObject();
    body.privatePart()->encodeBody(writer, withLocal);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void decode(QXMessageBody& body, const std::string& json) { body.privatePart()->decodeBody(json); }

using Pairs = QXCmdMessageBody::Params;

TEST(MessageBodyTest, CommandBodyWritesActionAndParamsInOrder) {
    QXCmdMessageBody body("qx_custom_notification");
    EXPECT_EQ(QXMessageBody::COMMAND, body.type());
    EXPECT_EQ(R"({"type":"cmd","action":"qx_custom_notification"})", encode(body));
    // Params are a list of pairs, not a map: each pair becomes its own object in the array, so the
    // repeated key k keeps both values and their order.
    body.setParams({{"k", "v"}, {"k", "w"}});
    body.isDeliverOnlineOnly = true;
    EXPECT_EQ(R"({"type":"cmd","action":"qx_custom_notification","param":[{"k":"v"},{"k":"w"}]})", encode(body));

    // The flag is not part of the JSON form.
    QXCmdMessageBody copy;
    decode(copy, encode(body));
    EXPECT_EQ("qx_custom_notification", copy.action());
    EXPECT_EQ((Pairs{{"k", "v"}, {"k", "w"}}), copy.params());
    EXPECT_FALSE(copy.isDeliverOnlineOnly);

    body.setAction("qx_other");
    EXPECT_EQ("qx_other", body.action());
    // Passing the body's own params back must not empty them, even if the argument refers to the
    // list being replaced.
    body.setParams(body.params());
    EXPECT_EQ(2u, body.params().size());
}

// A non-empty param array replaces the old pairs; an empty array, a non-array or broken text keeps
// them. [{}] counts as non-empty, so the old pair goes and nothing takes its place. In the mixed
// array 1, "x", [] and the number under a are skipped, leaving b and c.
TEST(MessageBodyTest, CommandParamDecodeRules) {
    const Pairs start{{"old", "1"}};
    struct Case {
        const char* json;
        Pairs expected;
    } cases[] = {
        {R"({"param":[{"a":"1","b":"2"}]})", {{"a", "1"}, {"b", "2"}}},
        {R"({"param":[{}]})", {}},
        {R"({"param":[]})", start},
        {R"({"param":{"a":"1"}})", start},
        {R"({"param":[1,"x",{"a":2,"b":"ok"},[],{"c":"3"}]})", {{"b", "ok"}, {"c", "3"}}},
        {R"({"param":[{"a":"1"})", start},  // not JSON
    };
    for (const Case& c : cases) {
        QXCmdMessageBody body("act");
        body.setParams(start);
        decode(body, c.json);
        EXPECT_EQ(c.expected, body.params()) << c.json;
        EXPECT_EQ("act", body.action()) << c.json;
    }
}

TEST(MessageBodyTest, CustomBodyUsesItsOwnKeys) {
    QXCustomMessageBody body("ev");
    body.setExts({{"x", "1"}});
    EXPECT_EQ(R"({"type":"custom","customEvent":"ev","customExts":[{"x":"1"}]})", encode(body));
    QXCustomMessageBody decoded;
    decode(decoded, R"({"customEvent":"e2","customExts":[{"y":"2"},5],"param":[{"z":"3"}]})");
    EXPECT_EQ("e2", decoded.event());
    EXPECT_EQ((QXCustomMessageBody::Exts{{"y", "2"}}), decoded.exts());
    EXPECT_EQ(QXMessageBody::CUSTOM, decoded.type());
}

TEST(MessageBodyTest, LocationCoordinatesNeedDoubleLiterals) {
    QXLocationMessageBody body;
    EXPECT_EQ(R"({"type":"loc","addr":"","building_name":"","lat":-999.0,"lng":-999.0})", encode(body));

    QXLocationMessageBody placed(1.5, 2.25, "street", "tower");
    // 10 and 20 are JSON integers, not doubles, so the coordinates are refused and the new address
    // with them.
    decode(placed, R"({"lat":10,"lng":20,"addr":"elsewhere"})");
    EXPECT_EQ(1.5, placed.latitude());
    EXPECT_EQ(2.25, placed.longitude());
    EXPECT_EQ("street", placed.address());

    // 2e1 is accepted because the exponent makes it a double to the parser, though its value is
    // whole.
    decode(placed, R"({"lat":10.5,"lng":2e1,"building_name":"hall"})");
    EXPECT_EQ(10.5, placed.latitude());
    EXPECT_EQ(20.0, placed.longitude());
    EXPECT_EQ("", placed.address());  // the address goes with the coordinates
    EXPECT_EQ("hall", placed.buildingName());

    // JSON has no spelling for NaN or infinity, so null is written to keep the text valid.
    placed.setLatitude(std::nan(""));
    placed.setLongitude(std::numeric_limits<double>::infinity());
    EXPECT_EQ(R"({"type":"loc","addr":"","building_name":"hall","lat":null,"lng":null})", encode(placed));
}

TEST(MessageBodyTest, TextBodyLanguagesAndTranslations) {
    QXTextMessageBody body("hi");
    EXPECT_EQ(R"({"type":"txt","msg":"hi"})", encode(body));
    decode(body, R"({"msg":"hello","targetLanguages":["en",7,"fr"]})");
    EXPECT_EQ("hello", body.text());
    EXPECT_EQ(R"({"type":"txt","msg":"hello","targetLanguages":["en","fr"]})", encode(body));

    // An empty translations array still ends the decode: the languages stay.
    decode(body, R"({"msg":"m","translations":[],"targetLanguages":["de"]})");
    EXPECT_EQ(R"({"type":"txt","msg":"m","targetLanguages":["en","fr"]})", encode(body));

    // An element needs both code and text as strings, so the last three are skipped. A repeated
    // code keeps its later text: zh ends as c.
    decode(body, R"({"translations":[{"code":"zh","text":"a"},{"code":"de","text":"b"},{"code":"zh","text":"c"},)"
                 R"({"code":"it"},{"code":1,"text":"d"},"x"]})");
    EXPECT_EQ((std::map<std::string, std::string>{{"de", "b"}, {"zh", "c"}}), body.getTranslations());
    // Target languages are rebuilt from the accepted elements in input order with repeats, while
    // translations come out of the map once per code, sorted.
    EXPECT_EQ(R"({"type":"txt","msg":"m","targetLanguages":["zh","de","zh"],)"
              R"("translations":[{"code":"de","text":"b"},{"code":"zh","text":"c"}]})",
              encode(body));
}

TEST(MessageBodyTest, TextThatIsNotJsonChangesNoBody) {
    std::unique_ptr<QXMessageBody> bodies[] = {
        std::make_unique<QXTextMessageBody>("t"), std::make_unique<QXCmdMessageBody>("a"),
        std::make_unique<QXCustomMessageBody>("e"), std::make_unique<QXLocationMessageBody>(1.5, 2.5, "a", "b"),
        std::make_unique<QXFileMessageBody>(QXMessageBody::FILE), std::make_unique<QXImageMessageBody>(),
        std::make_unique<QXVideoMessageBody>(), std::make_unique<QXVoiceMessageBody>()};
    for (auto& body : bodies) {
        // Local members are included so that a changed path or download state would show too.
        const std::string before = encode(*body, true);
        // The brackets balance, but 200000 nested arrays could exhaust the stack of a recursive
        // parser; the body must still come out unchanged.
        const std::string deep = "{\"msg\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
        // The entry with the trailing comma fails only after a complete msg member, so values may
        // be applied only once the whole text has parsed.
        for (const std::string& bad : {std::string(), std::string("{"), std::string("not json"),
                                       std::string("{\"msg\":\"x\",}"), deep}) {
            decode(*body, bad);
            EXPECT_EQ(before, encode(*body, true)) << bad.substr(0, 20);
        }
    }
}

// Gives each test a directory with a 10-byte photo.jpg and a 4-byte small.jpg. The content is not
// image data; the different sizes show which file a length was taken from.
class AttachmentBodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; tests within one
        // process reuse the path after TearDown has removed it.
        dir_ = ::testing::TempDir() + "qxbody_" + std::to_string(::getpid());
        std::string cmd = "mkdir -p " + dir_;
        ASSERT_EQ(0, std::system(cmd.c_str()));
        file_ = dir_ + "/photo.jpg";
        // The temporary stream is closed at the end of the statement, so the bytes are written out
        // before a body measures the file.
        std::ofstream(file_) << "0123456789";  // 10 bytes
        thumb_ = dir_ + "/small.jpg";
        std::ofstream(thumb_) << "abcd";  // 4 bytes
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir_;
        std::system(cmd.c_str());
    }
    std::string dir_, file_, thumb_;
};

TEST_F(AttachmentBodyTest, ConstructorsTakeNameAndLengthFromFiles) {
    QXFileMessageBody file(file_, QXMessageBody::FILE);
    EXPECT_EQ("photo.jpg", file.displayName());
    EXPECT_EQ(10, file.fileLength());
    EXPECT_EQ(QXFileMessageBody::SUCCEEDED, file.downloadStatus());

    // The state follows from being built with a path, not from the file existing; only the length
    // falls to 0.
    QXFileMessageBody missing(dir_ + "/nothing.bin", QXMessageBody::FILE);
    EXPECT_EQ("nothing.bin", missing.displayName());
    EXPECT_EQ(0, missing.fileLength());
    EXPECT_EQ(QXFileMessageBody::SUCCEEDED, missing.downloadStatus());
    EXPECT_EQ(0, QXFileMessageBody(dir_, QXMessageBody::FILE).fileLength());  // a directory
    // The name is what follows the last slash, so a trailing slash gives an empty one.
    EXPECT_EQ("", QXFileMessageBody(dir_ + "/", QXMessageBody::FILE).displayName());
    EXPECT_EQ(QXFileMessageBody::PENDING, QXFileMessageBody(QXMessageBody::FILE).downloadStatus());

    QXImageMessageBody self(file_, "");  // the image is its own thumbnail
    EXPECT_EQ(QXMessageBody::IMAGE, self.type());
    EXPECT_EQ(file_, self.thumbnailLocalPath());
    EXPECT_EQ("photo.jpg", self.thumbnailDisplayName());
    EXPECT_EQ(10, self.thumbnailFileLength());
    QXImageMessageBody both(file_, thumb_);
    EXPECT_EQ("small.jpg", both.thumbnailDisplayName());
    EXPECT_EQ(4, both.thumbnailFileLength());
    QXImageMessageBody none("", "");
    EXPECT_EQ("", none.thumbnailLocalPath());
    EXPECT_EQ(QXFileMessageBody::SUCCEEDED, none.thumbnailDownloadStatus());

    // Unlike an image, a video does not serve as its own thumbnail when that path is empty.
    QXVideoMessageBody video(file_, "");
    EXPECT_EQ("", video.thumbnailLocalPath());
    EXPECT_EQ(QXFileMessageBody::SUCCEEDED, video.thumbnailDownloadStatus());
    QXVoiceMessageBody voice(file_, 12);
    EXPECT_EQ(QXMessageBody::VOICE, voice.type());
    EXPECT_EQ(12, voice.duration());
    EXPECT_EQ(10, voice.fileLength());
}

TEST_F(AttachmentBodyTest, EncodedMembersAndOrder) {
    QXFileMessageBody file(QXMessageBody::FILE);
    file.setRemotePath("https://h/f/abc");
    file.setDisplayName("a.pdf");
    // Negative lengths are neither clamped nor refused, and -5 also survives the round trip below.
    file.setFileLength(-5);
    EXPECT_EQ(R"({"type":"file","url":"https://h/f/abc","filename":"a.pdf","file_length":-5})", encode(file));
    file.setSecretKey("s3");
    file.setLocalPath("/l/a.pdf");
    // State 3 is PENDING, the start value of a body built without a path; setLocalPath does not
    // change it.
    EXPECT_EQ(R"({"type":"file","url":"https://h/f/abc","filename":"a.pdf","secret":"s3","file_length":-5,)"
              R"("localPath":"/l/a.pdf","attachmentDownloadStatus":3})",
              encode(file, true));
    QXFileMessageBody back(QXMessageBody::FILE);
    decode(back, encode(file, true));
    EXPECT_EQ(-5, back.fileLength());
    EXPECT_EQ("s3", back.secretKey());
    EXPECT_EQ("/l/a.pdf", back.localPath());

    QXImageMessageBody image;
    image.setRemotePath("u");
    // Whole sizes have to be written as 640.0, because decoding ignores sizes given as integers.
    image.setSize({640, 480});
    EXPECT_EQ(R"({"type":"img","url":"u","filename":"","size":{"width":640.0,"height":480.0},"file_length":0,)"
              R"("localPath":"","attachmentDownloadStatus":3,"thumbLocalPath":"","thumbnailDownloadStatus":3})",
              encode(image, true));
    // With thumbnail values set, the thumb group appears after file_length; above, only its local
    // members were written.
    image.setThumbnailRemotePath("t");
    image.setThumbnailDisplayName("tn");
    image.setThumbnailFileLength(9);
    image.setThumbnailSize({1.5, 2});
    EXPECT_EQ(R"({"type":"img","url":"u","filename":"","size":{"width":640.0,"height":480.0},"file_length":0,)"
              R"("thumb":"t","thumbFilename":"tn","thumbFileLength":9,)"
              R"("thumbSize":{"thumbWidth":1.5,"thumbHeight":2.0}})",
              encode(image));

    QXVideoMessageBody video;
    video.setDuration(30);
    video.setThumbnailSecretKey("ts");
    // Here length carries the duration of 30, separate from file_length, and an empty thumb is
    // still written beside thumb_secret.
    EXPECT_EQ(R"({"type":"video","url":"","filename":"","size":{"width":0.0,"height":0.0},"length":30,)"
              R"("file_length":0,"thumb":"","thumb_secret":"ts"})",
              encode(video));
    EXPECT_EQ(R"({"type":"video","url":"","filename":"","size":{"width":0.0,"height":0.0},"length":30,)"
              R"("file_length":0,"localPath":"","attachmentDownloadStatus":3,"thumb":"","thumb_secret":"ts",)"
              R"("thumbLocalPath":"","thumbnailDownloadStatus":3})",
              encode(video, true));

    QXVoiceMessageBody voice;
    voice.setDuration(7);
    EXPECT_EQ(R"({"type":"audio","url":"","filename":"","length":7,"file_length":0})", encode(voice));
}

TEST_F(AttachmentBodyTest, ImageDecodeFallbacksAndThumbnailRule) {
    QXImageMessageBody image;
    // An image without a thumb takes its own url and secret as the thumbnail's.
    decode(image, R"({"url":"r","secret":"s","size":{"width":10.0,"height":20.5}})");
    EXPECT_EQ("r", image.thumbnailRemotePath());
    EXPECT_EQ("s", image.thumbnailSecretKey());
    EXPECT_EQ(20.5, image.size().height);

    // Partial or integer sizes and a length written as a double leave their fields.
    decode(image, R"({"size":{"width":1.0},"thumbSize":{"thumbWidth":3,"thumbHeight":4},"file_length":1024.0})");
    // Width 1.0 is a proper double, yet it is refused because a size is taken only as a pair.
    EXPECT_EQ(10.0, image.size().width);
    EXPECT_EQ(0.0, image.thumbnailSize().width);
    EXPECT_EQ(0, image.fileLength());

    // The path goes into the JSON unescaped, so it must hold no quotes or backslashes. The length
    // of 0 gives way to the measured size of the local thumbnail, 4 bytes.
    const std::string json = R"({"thumb":"t","thumbLocalPath":")" + thumb_ +
                             R"(","thumbFileLength":0,"thumbnailDownloadStatus":1})";
    decode(image, json);
    EXPECT_EQ("t", image.thumbnailRemotePath());
    EXPECT_EQ("s", image.thumbnailSecretKey());  // no "thumb_secret": the image's own again
    EXPECT_EQ(4, image.thumbnailFileLength());
    EXPECT_EQ(QXFileMessageBody::SUCCEEDED, image.thumbnailDownloadStatus());

    QXVideoMessageBody video;
    decode(video, R"({"url":"r","length":5,"thumbnailDownloadStatus":7})");
    EXPECT_EQ("", video.thumbnailRemotePath());  // no fallback for videos
    EXPECT_EQ(5, video.duration());
    EXPECT_EQ(7, video.thumbnailDownloadStatus());  // unknown states are carried
}

}  // namespace
}  // namespace quorvix
