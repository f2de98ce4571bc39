/*
 * Checks the JSON messages exchanged with the format helper: requests to format or verify a
 * device, and the results with their optional verification details. Encoding must give exact text
 * or survive a round trip, and decoding must reject what it does not fully recognise. The
 * verification sample serves both as a round-trip value and as the base from which broken replies
 * are made.
 */
#include "KestruneCore/Models/USB/FormatHelperProtocol.h"

#include <gtest/gtest.h>

using namespace KestruneCore;

namespace {

// Gives a passing result with every field set below, so tests can remove or alter one at a time.
VerificationResult verification() {
    VerificationResult v;
    v.passed = true;
    v.mbrSignatureOK = true;
    v.partitionTypeByte = 0x0C;
    v.partition1StartLBA = 2048;
    v.entries123AreZeroed = true;
    v.bootSectorJumpOK = true;
    v.bpbBytesPerSector = 512;
    v.bpbSectorsPerCluster = 64;
    // Both texts keep their padding blanks: the marker fills 8 characters and the label 11, the
    // fixed widths of these fields in a FAT32 boot sector.
    v.bpbFilesystemMarker = "FAT32   ";
    v.observedVolumeLabel = "DJSET1     ";
    return v;
}

} // namespace

TEST(FormatHelperProtocol, ResultWithoutOptionalsHasExactlyFourKeys) {
    // stderrText is left unset and is still written as an empty string, while the absent
    // verification and error are omitted.
    FormatResult r;
    r.success = true;
    r.exitCode = 0;
    r.stdoutText = "done";
    EXPECT_EQ(encodeFormatResult(r), R"({"success":true,"exitCode":0,"stdout":"done","stderr":""})");
    EXPECT_EQ(std::string(kFormatHelperIdentifier), "org.velmora.Velmora.FormatHelper");
}

TEST(FormatHelperProtocol, ResultsRoundTripAndKeepBlanks) {
    FormatResult r;
    r.success = false;
    r.exitCode = -1;
    r.stderrText = "x";
    r.verification = verification();
    r.error = "Verification failed";
    const FormatResult back = decodeFormatResult(encodeFormatResult(r));
    ASSERT_TRUE(back.verification);
    EXPECT_EQ(*back.verification, verification());
    // Trimming the text on either side would lose the five trailing blanks.
    EXPECT_EQ(back.verification->observedVolumeLabel, "DJSET1     ");
    EXPECT_EQ(back.verification->bpbFilesystemMarker, "FAT32   ");
    EXPECT_EQ(back.error, "Verification failed");
    EXPECT_EQ(decodeVerificationResult(encodeVerificationResult(verification())), verification());
}

TEST(FormatHelperProtocol, ReadersAreStrict) {
    // Any key order; the optional keys may be missing.
    const auto plain = decodeFormatResult(R"({"stderr":"","stdout":"","exitCode":3,"success":false})");
    EXPECT_EQ(plain.exitCode, 3);
    EXPECT_FALSE(plain.verification);
    EXPECT_FALSE(plain.error);

    KestruneSupport::Json full = KestruneSupport::Json::parse(encodeVerificationResult(verification()));
    // Walks the full object but erases from a copy, since erasing from the object being walked
    // would invalidate the loop.
    for (const auto& [key, value] : full.items()) {
        KestruneSupport::Json missing = full;
        missing.erase(key);
        // The outer reply is complete, so the error can only come from the key missing inside the
        // verification.
        KestruneSupport::Json reply = {
            {"success", true}, {"exitCode", 0}, {"stdout", ""}, {"stderr", ""}, {"verification", missing}};
        EXPECT_THROW(decodeFormatResult(reply.dump()), DecodingError) << key;
    }
    // The last case is 2 to the power of 32. Cut down to 32 bits it would become 0, the same exit
    // code as in the successful sample above. The number 1 is not accepted for true either.
    const char* bad[] = {"",
                         "{",
                         "[]",
                         R"({"success":true,"exitCode":0,"stdout":""})",
                         R"({"success":1,"exitCode":0,"stdout":"","stderr":""})",
                         R"({"success":true,"exitCode":4294967296,"stdout":"","stderr":""})"};
    for (const char* text : bad)
        EXPECT_THROW(decodeFormatResult(text), DecodingError) << text;
    KestruneSupport::Json wide = full;
    // 256 is one more than a byte can hold and must fail instead of wrapping to 0.
    wide["partitionTypeByte"] = 256;
    EXPECT_THROW(decodeVerificationResult(wide.dump()), DecodingError);
}

TEST(FormatHelperProtocol, RequestsRoundTripStrictly) {
    // Declared as the common request type, so the round trip also checks that "op" brings back the
    // right alternative.
    const HelperRequest format = FormatRequest{"sdb", FilesystemArg::fat32, "DJSET1", 0};
    EXPECT_EQ(
        encodeRequest(format),
        R"({"op":"format","bsdName":"sdb","filesystem":"fat32","volumeName":"DJSET1","clusterSizeBytes":0})");
    EXPECT_EQ(decodeRequest(encodeRequest(format)), format);
    const HelperRequest verify = VerifyRequest{"sdc", FilesystemArg::exfat, "Set \u00e9"};
    EXPECT_EQ(decodeRequest(encodeRequest(verify)), verify);

    // Requests are stricter than replies about what they leave out: the cluster size must be
    // given, even when it is 0. An unknown operation, an extra key such as "force", a number sent
    // as text and a file system name in capitals are all refused.
    const char* bad[] = {
        "",
        R"({"op":"erase","bsdName":"sdb"})",
        R"({"op":"format","bsdName":"sdb","filesystem":"FAT32","volumeName":"A","clusterSizeBytes":0})",
        R"({"op":"format","bsdName":"sdb","filesystem":"ntfs","volumeName":"A","clusterSizeBytes":0})",
        R"({"op":"format","bsdName":"sdb","filesystem":"fat32","volumeName":"A"})",
        R"({"op":"format","bsdName":"sdb","filesystem":"fat32","volumeName":"A","clusterSizeBytes":"0"})",
        R"({"op":"format","bsdName":"sdb","filesystem":"fat32","volumeName":"A","clusterSizeBytes":0,"force":true})",
        R"({"op":"verify","bsdName":"sdb","expectedFilesystem":"exfat"})",
        R"(["format"])",
    };
    for (const char* text : bad)
        EXPECT_THROW(decodeRequest(text), DecodingError) << text;
    // The file system name is case-sensitive on its own too, not just inside a request.
    EXPECT_THROW(KestruneSupport::Json("FAT32").get<FilesystemArg>(), DecodingError);
}
