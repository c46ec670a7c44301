/*
 * Converts text between the byte charsets that messages name and UTF-16 QStrings. Every registry
 * name in kGroups gets an identifier (its index + 1 in one table built at first use). Aliases of
 * one charset form a group that shares a preferred identifier, a conversion kind and a Windows
 * code page. groupToWide and groupFromWide pick a path by kind: a built-in table converter,
 * hand-written UTF-16, Qt's UTF-8, the system code page, or iconv through a per-thread descriptor
 * cache, with the system code page or Latin-1 as fallback. The system code page is cached against
 * the platform setting, and the AutoRus switch passes decoded text through a Russian repair done
 * on windows-1251 bytes.
 */
#include "store/Utf16Funcs.h"

#include "platform/CodePages.h"

#include "store/CharsetConvertors.h"
#include "store/RusCharSets.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

// How the members of a charset are converted.
enum class TCharsetKind {
    System, // the system code page (US-ASCII: 8-bit bytes in "ASCII" text are the sender's code page)
    // Each kind from Latin1 through Koi8U is converted by a built-in TCharConvertor chosen in
    // convertorOf; ISO-8859-16 is listed as Other and so goes through iconv.
    Latin1,
    Iso2,
    Iso3,
    Iso4,
    Iso5,
    Iso6,
    Iso7,
    Iso8,
    Iso9,
    Iso10,
    Iso13,
    Iso14,
    Iso15,
    Koi8R,
    Koi8U,
    Utf7,
    // Utf16 is converted by hand (utf16BytesToWide, wideToUtf16Bytes) and Utf8 by Qt; the
    // UTF-16BE, UTF-16LE and UTF-32 groups are Other and go to iconv.
    Utf16,
    Utf8,
    Other, // iconv, by the Windows code page or by name
};

// One row of kGroups: the aliases of one charset, how its text is converted, and a Windows code
// page number that iconvNameOfCodePage turns into an iconv name (0 when there is none, so iconv is
// tried by the group's names).
struct TCharsetGroup {
    const char *names; // "|"-separated; the preferred member first
    TCharsetKind kind;
    // Also what CharsetCodePage reports and what SystemCodePage matches against AnsiCodePage();
    // SetSystemCodePage refuses a group whose code page is 0.
    int codePage;
};

// The IANA charset registry: every charset with its aliases.
const TCharsetGroup kGroups[] = {
    {"US-ASCII|ANSI_X3.4-1968|iso-ir-6|ANSI_X3.4-1986|ISO_646.irv:1991|ASCII|ISO646-US|us|IBM367|cp367|csASCII", TCharsetKind::System, 0},
    {"ISO-10646-UTF-1|csISO10646UTF1", TCharsetKind::Other, 0},
    {"ISO_646.basic:1983|ref|csISO646basic1983", TCharsetKind::Other, 0},
    {"INVARIANT|csINVARIANT", TCharsetKind::Other, 0},
    {"ISO_646.irv:1983|iso-ir-2|irv|csISO2IntlRefVersion", TCharsetKind::Other, 0},
    {"BS_4730|iso-ir-4|ISO646-GB|gb|uk|csISO4UnitedKingdom", TCharsetKind::Other, 0},
    {"NATS-SEFI|iso-ir-8-1|csNATSSEFI", TCharsetKind::Other, 0},
    {"NATS-SEFI-ADD|iso-ir-8-2|csNATSSEFIADD", TCharsetKind::Other, 0},
    {"NATS-DANO|iso-ir-9-1|csNATSDANO", TCharsetKind::Other, 0},
    {"NATS-DANO-ADD|iso-ir-9-2|csNATSDANOADD", TCharsetKind::Other, 0},
    {"SEN_850200_B|iso-ir-10|FI|ISO646-FI|ISO646-SE|se|csISO10Swedish", TCharsetKind::Other, 0},
    {"SEN_850200_C|iso-ir-11|ISO646-SE2|se2|csISO11SwedishForNames", TCharsetKind::Other, 0},
    {"KS_C_5601-1987|iso-ir-149|KS_C_5601-1989|KSC_5601|korean|csKSC56011987", TCharsetKind::Other, 949},
    {"ISO-2022-KR|csISO2022KR", TCharsetKind::Other, 50225},
    {"EUC-KR|csEUCKR", TCharsetKind::Other, 51949},
    {"ISO-2022-JP|csISO2022JP", TCharsetKind::Other, 50220},
    {"ISO-2022-JP-2|csISO2022JP2", TCharsetKind::Other, 50221},
    {"ISO-2022-CN", TCharsetKind::Other, 0},
    {"ISO-2022-CN-EXT", TCharsetKind::Other, 0},
    {"JIS_C6220-1969-jp|JIS_C6220-1969|iso-ir-13|katakana|x0201-7|csISO13JISC6220jp", TCharsetKind::Other, 50930},
    {"JIS_C6220-1969-ro|iso-ir-14|jp|ISO646-JP|csISO14JISC6220ro", TCharsetKind::Other, 0},
    {"IT|iso-ir-15|ISO646-IT|csISO15Italian", TCharsetKind::Other, 0},
    {"PT|iso-ir-16|ISO646-PT|csISO16Portuguese", TCharsetKind::Other, 0},
    {"ES|iso-ir-17|ISO646-ES|csISO17Spanish", TCharsetKind::Other, 0},
    {"greek7-old|iso-ir-18|csISO18Greek7Old", TCharsetKind::Other, 0},
    {"latin-greek|iso-ir-19|csISO19LatinGreek", TCharsetKind::Other, 0},
    {"DIN_66003|iso-ir-21|de|ISO646-DE|csISO21German", TCharsetKind::Other, 0},
    {"NF_Z_62-010_(1973)|iso-ir-25|ISO646-FR1|csISO25French", TCharsetKind::Other, 0},
    {"Latin-greek-1|iso-ir-27|csISO27LatinGreek1", TCharsetKind::Other, 0},
    {"ISO_5427|iso-ir-37|csISO5427Cyrillic", TCharsetKind::Other, 0},
    {"JIS_C6226-1978|iso-ir-42|csISO42JISC62261978", TCharsetKind::Other, 0},
    {"BS_viewdata|iso-ir-47|csISO47BSViewdata", TCharsetKind::Other, 0},
    {"INIS|iso-ir-49|csISO49INIS", TCharsetKind::Other, 0},
    {"INIS-8|iso-ir-50|csISO50INIS8", TCharsetKind::Other, 0},
    {"INIS-cyrillic|iso-ir-51|csISO51INISCyrillic", TCharsetKind::Other, 0},
    {"ISO_5427:1981|iso-ir-54|ISO5427Cyrillic1981", TCharsetKind::Other, 0},
    {"ISO_5428:1980|iso-ir-55|csISO5428Greek", TCharsetKind::Other, 0},
    {"GB_1988-80|iso-ir-57|cn|ISO646-CN|csISO57GB1988", TCharsetKind::Other, 0},
    {"GB_2312-80|iso-ir-58|chinese|csISO58GB231280", TCharsetKind::Other, 0},
    {"NS_4551-1|iso-ir-60|ISO646-NO|no|csISO60DanishNorwegian|csISO60Norwegian1", TCharsetKind::Other, 0},
    {"NS_4551-2|ISO646-NO2|iso-ir-61|no2|csISO61Norwegian2", TCharsetKind::Other, 0},
    {"NF_Z_62-010|iso-ir-69|ISO646-FR|fr|csISO69French", TCharsetKind::Other, 0},
    {"videotex-suppl|iso-ir-70|csISO70VideotexSupp1", TCharsetKind::Other, 0},
    {"PT2|iso-ir-84|ISO646-PT2|csISO84Portuguese2", TCharsetKind::Other, 0},
    {"ES2|iso-ir-85|ISO646-ES2|csISO85Spanish2", TCharsetKind::Other, 0},
    {"MSZ_7795.3|iso-ir-86|ISO646-HU|hu|csISO86Hungarian", TCharsetKind::Other, 0},
    {"JIS_C6226-1983|iso-ir-87|x0208|JIS_X0208-1983|csISO87JISX0208", TCharsetKind::Other, 20932},
    {"greek7|iso-ir-88|csISO88Greek7", TCharsetKind::Other, 0},
    {"ASMO_449|ISO_9036|arabic7|iso-ir-89|csISO89ASMO449", TCharsetKind::Other, 0},
    {"iso-ir-90|csISO90", TCharsetKind::Other, 0},
    {"JIS_C6229-1984-a|iso-ir-91|jp-ocr-a|csISO91JISC62291984a", TCharsetKind::Other, 0},
    {"JIS_C6229-1984-b|iso-ir-92|ISO646-JP-OCR-B|jp-ocr-b|csISO92JISC62991984b", TCharsetKind::Other, 0},
    {"JIS_C6229-1984-b-add|iso-ir-93|jp-ocr-b-add|csISO93JIS62291984badd", TCharsetKind::Other, 0},
    {"JIS_C6229-1984-hand|iso-ir-94|jp-ocr-hand|csISO94JIS62291984hand", TCharsetKind::Other, 0},
    {"JIS_C6229-1984-hand-add|iso-ir-95|jp-ocr-hand-add|csISO95JIS62291984handadd", TCharsetKind::Other, 0},
    {"JIS_C6229-1984-kana|iso-ir-96|csISO96JISC62291984kana", TCharsetKind::Other, 0},
    {"ISO_2033-1983|iso-ir-98|e13b|csISO2033", TCharsetKind::Other, 0},
    {"ANSI_X3.110-1983|iso-ir-99|CSA_T500-1983|NAPLPS|csISO99NAPLPS", TCharsetKind::Other, 0},
    {"ISO-8859-1|ISO_8859-1:1987|iso-ir-100|ISO_8859-1|latin1|l1|IBM819|CP819|csISOLatin1", TCharsetKind::Latin1, 0},
    {"ISO-8859-2|ISO_8859-2:1987|iso-ir-101|ISO_8859-2|latin2|l2|csISOLatin2", TCharsetKind::Iso2, 0},
    {"T.61-7bit|iso-ir-102|csISO102T617bit", TCharsetKind::Other, 0},
    {"T.61-8bit|T.61|iso-ir-103|csISO103T618bit", TCharsetKind::Other, 0},
    {"ISO-8859-3|ISO_8859-3:1988|iso-ir-109|ISO_8859-3|latin3|l3|csISOLatin3", TCharsetKind::Iso3, 0},
    {"ISO-8859-4|ISO_8859-4:1988|iso-ir-110|ISO_8859-4|latin4|l4|csISOLatin4", TCharsetKind::Iso4, 0},
    {"ECMA-cyrillic|iso-ir-111|KOI8-E|csISO111ECMACyrillic", TCharsetKind::Other, 0},
    {"CSA_Z243.4-1985-1|iso-ir-121|ISO646-CA|csa7-1|csa71|ca|csISO121Canadian1", TCharsetKind::Other, 0},
    {"CSA_Z243.4-1985-2|iso-ir-122|ISO646-CA2|csa7-2|csa72|csISO122Canadian2", TCharsetKind::Other, 0},
    {"CSA_Z243.4-1985-gr|iso-ir-123|csISO123CSAZ24341985gr", TCharsetKind::Other, 0},
    {"ISO-8859-6|ISO_8859-6:1987|iso-ir-127|ISO_8859-6|ECMA-114|ASMO-708|arabic|csISOLatinArabic", TCharsetKind::Iso6, 0},
    {"ISO-8859-6-E|ISO_8859-6-E|csISO88596E", TCharsetKind::Iso6, 0},
    {"ISO-8859-6-I|ISO_8859-6-I|csISO88596I", TCharsetKind::Iso6, 0},
    {"ISO-8859-7|ISO_8859-7:1987|iso-ir-126|ISO_8859-7|ELOT_928|ECMA-118|greek|greek8|csISOLatinGreek", TCharsetKind::Iso7, 0},
    {"T.101-G2|iso-ir-128|csISO128T101G2", TCharsetKind::Other, 0},
    {"ISO-8859-8|ISO_8859-8:1988|iso-ir-138|ISO_8859-8|hebrew|csISOLatinHebrew", TCharsetKind::Iso8, 0},
    {"ISO-8859-8-E|ISO_8859-8-E|csISO88598E", TCharsetKind::Iso8, 0},
    {"ISO-8859-8-I|ISO_8859-8-I|csISO88598I", TCharsetKind::Iso8, 0},
    {"CSN_369103|iso-ir-139|csISO139CSN369103", TCharsetKind::Other, 0},
    {"JUS_I.B1.002|iso-ir-141|ISO646-YU|js|yu|csISO141JUSIB1002", TCharsetKind::Other, 0},
    {"ISO_6937-2-add|iso-ir-142|csISOTextComm", TCharsetKind::Other, 0},
    {"IEC_P27-1|iso-ir-143|csISO143IECP271", TCharsetKind::Other, 0},
    {"ISO-8859-5|ISO_8859-5:1988|iso-ir-144|ISO_8859-5|cyrillic|csISOLatinCyrillic", TCharsetKind::Iso5, 0},
    {"JUS_I.B1.003-serb|iso-ir-146|serbian|csISO146Serbian", TCharsetKind::Other, 0},
    {"JUS_I.B1.003-mac|macedonian|iso-ir-147|csISO147Macedonian", TCharsetKind::Other, 0},
    {"ISO-8859-9|ISO_8859-9:1989|iso-ir-148|ISO_8859-9|latin5|l5|csISOLatin5", TCharsetKind::Iso9, 0},
    {"greek-ccitt|iso-ir-150|csISO150|csISO150GreekCCITT", TCharsetKind::Other, 0},
    {"NC_NC00-10:81|cuba|iso-ir-151|ISO646-CU|csISO151Cuba", TCharsetKind::Other, 0},
    {"ISO_6937-2-25|iso-ir-152|csISO6937Add", TCharsetKind::Other, 0},
    {"GOST_19768-74|ST_SEV_358-88|iso-ir-153|csISO153GOST1976874", TCharsetKind::Other, 0},
    {"ISO_8859-supp|iso-ir-154|latin1-2-5|csISO8859Supp", TCharsetKind::Other, 0},
    {"ISO_10367-box|iso-ir-155|csISO10367Box", TCharsetKind::Other, 0},
    {"ISO-8859-10|iso-ir-157|l6|ISO_8859-10:1992|csISOLatin6|latin6", TCharsetKind::Iso10, 0},
    {"latin-lap|lap|iso-ir-158|csISO158Lap", TCharsetKind::Other, 0},
    {"JIS_X0212-1990|x0212|iso-ir-159|csISO159JISX02121990", TCharsetKind::Other, 0},
    {"DS_2089|DS2089|ISO646-DK|dk|csISO646Danish", TCharsetKind::Other, 0},
    {"us-dk|csUSDK", TCharsetKind::Other, 0},
    {"dk-us|csDKUS", TCharsetKind::Other, 0},
    {"JIS_X0201|X0201|csHalfWidthKatakana", TCharsetKind::Other, 50222},
    {"KSC5636|ISO646-KR|csKSC5636", TCharsetKind::Other, 0},
    {"ISO-10646-UCS-2|csUnicode", TCharsetKind::Other, 0},
    {"ISO-10646-UCS-4|csUCS4", TCharsetKind::Other, 0},
    {"DEC-MCS|dec|csDECMCS", TCharsetKind::Other, 0},
    {"hp-roman8|roman8|r8|csHPRoman8", TCharsetKind::Other, 0},
    {"macintosh|mac|csMacintosh", TCharsetKind::Other, 0},
    {"IBM037|cp037|ebcdic-cp-us|ebcdic-cp-ca|ebcdic-cp-wt|ebcdic-cp-nl|csIBM037", TCharsetKind::Other, 0},
    {"IBM038|EBCDIC-INT|cp038|csIBM038", TCharsetKind::Other, 0},
    {"IBM273|CP273|csIBM273", TCharsetKind::Other, 0},
    {"IBM274|EBCDIC-BE|CP274|csIBM274", TCharsetKind::Other, 0},
    {"IBM275|EBCDIC-BR|cp275|csIBM275", TCharsetKind::Other, 0},
    {"IBM277|EBCDIC-CP-DK|EBCDIC-CP-NO|csIBM277", TCharsetKind::Other, 0},
    {"IBM278|CP278|ebcdic-cp-fi|ebcdic-cp-se|csIBM278", TCharsetKind::Other, 0},
    {"IBM280|CP280|ebcdic-cp-it|csIBM280", TCharsetKind::Other, 0},
    {"IBM281|EBCDIC-JP-E|cp281|csIBM281", TCharsetKind::Other, 0},
    {"IBM284|CP284|ebcdic-cp-es|csIBM284", TCharsetKind::Other, 0},
    {"IBM285|CP285|ebcdic-cp-gb|csIBM285", TCharsetKind::Other, 0},
    {"IBM290|cp290|EBCDIC-JP-kana|csIBM290", TCharsetKind::Other, 0},
    {"IBM297|cp297|ebcdic-cp-fr|csIBM297", TCharsetKind::Other, 0},
    {"IBM420|cp420|ebcdic-cp-ar1|csIBM420", TCharsetKind::Other, 0},
    {"IBM423|cp423|ebcdic-cp-gr|csIBM423", TCharsetKind::Other, 0},
    {"IBM424|cp424|ebcdic-cp-he|csIBM424", TCharsetKind::Other, 0},
    {"IBM437|cp437|437|csPC8CodePage437", TCharsetKind::Other, 0},
    {"IBM500|CP500|ebcdic-cp-be|ebcdic-cp-ch|csIBM500", TCharsetKind::Other, 0},
    {"IBM775|cp775|csPC775Baltic", TCharsetKind::Other, 0},
    {"IBM850|cp850|850|csPC850Multilingual", TCharsetKind::Other, 0},
    {"IBM851|cp851|851|csIBM851", TCharsetKind::Other, 0},
    {"IBM852|cp852|852|csPCp852", TCharsetKind::Other, 0},
    {"IBM855|cp855|855|csIBM855", TCharsetKind::Other, 0},
    {"IBM857|cp857|857|csIBM857", TCharsetKind::Other, 0},
    {"IBM860|cp860|860|csIBM860", TCharsetKind::Other, 0},
    {"IBM861|cp861|861|cp-is|csIBM861", TCharsetKind::Other, 0},
    {"IBM862|cp862|862|csPC862LatinHebrew", TCharsetKind::Other, 0},
    {"IBM863|cp863|863|csIBM863", TCharsetKind::Other, 0},
    {"IBM864|cp864|csIBM864", TCharsetKind::Other, 0},
    {"IBM865|cp865|865|csIBM865", TCharsetKind::Other, 0},
    {"IBM866|cp866|866|csIBM866", TCharsetKind::Other, 0},
    {"IBM868|CP868|cp-ar|csIBM868", TCharsetKind::Other, 0},
    {"IBM869|cp869|869|cp-gr|csIBM869", TCharsetKind::Other, 0},
    {"IBM870|CP870|ebcdic-cp-roece|ebcdic-cp-yu|csIBM870", TCharsetKind::Other, 0},
    {"IBM871|CP871|ebcdic-cp-is|csIBM871", TCharsetKind::Other, 0},
    {"IBM880|cp880|EBCDIC-Cyrillic|csIBM880", TCharsetKind::Other, 0},
    {"IBM891|cp891|csIBM891", TCharsetKind::Other, 0},
    {"IBM903|cp903|csIBM903", TCharsetKind::Other, 0},
    {"IBM904|cp904|904|csIBBM904", TCharsetKind::Other, 0},
    {"IBM905|CP905|ebcdic-cp-tr|csIBM905", TCharsetKind::Other, 0},
    {"IBM918|CP918|ebcdic-cp-ar2|csIBM918", TCharsetKind::Other, 0},
    {"IBM1026|CP1026|csIBM1026", TCharsetKind::Other, 0},
    {"EBCDIC-AT-DE|csIBMEBCDICATDE", TCharsetKind::Other, 0},
    {"EBCDIC-AT-DE-A|csEBCDICATDEA", TCharsetKind::Other, 0},
    {"EBCDIC-CA-FR|csEBCDICCAFR", TCharsetKind::Other, 0},
    {"EBCDIC-DK-NO|csEBCDICDKNO", TCharsetKind::Other, 0},
    {"EBCDIC-DK-NO-A|csEBCDICDKNOA", TCharsetKind::Other, 0},
    {"EBCDIC-FI-SE|csEBCDICFISE", TCharsetKind::Other, 0},
    {"EBCDIC-FI-SE-A|csEBCDICFISEA", TCharsetKind::Other, 0},
    {"EBCDIC-FR|csEBCDICFR", TCharsetKind::Other, 0},
    {"EBCDIC-IT|csEBCDICIT", TCharsetKind::Other, 0},
    {"EBCDIC-PT|csEBCDICPT", TCharsetKind::Other, 0},
    {"EBCDIC-ES|csEBCDICES", TCharsetKind::Other, 0},
    {"EBCDIC-ES-A|csEBCDICESA", TCharsetKind::Other, 0},
    {"EBCDIC-ES-S|csEBCDICESS", TCharsetKind::Other, 0},
    {"EBCDIC-UK|csEBCDICUK", TCharsetKind::Other, 0},
    {"EBCDIC-US|csEBCDICUS", TCharsetKind::Other, 0},
    {"UNKNOWN-8BIT|csUnknown8BiT", TCharsetKind::Other, 0},
    {"MNEMONIC|csMnemonic", TCharsetKind::Other, 0},
    {"MNEM|csMnem", TCharsetKind::Other, 0},
    {"VISCII|csVISCII", TCharsetKind::Other, 0},
    {"VIQR|csVIQR", TCharsetKind::Other, 0},
    {"KOI8-R|csKOI8R", TCharsetKind::Koi8R, 0},
    {"KOI8-U|csKOI8U", TCharsetKind::Koi8U, 0},
    {"IBM00858|CCSID00858|CP00858|PC-Multilingual-850+euro|csIBM00858", TCharsetKind::Other, 0},
    {"IBM00924|CCSID00924|CP00924|ebcdic-Latin9--euro|csIBM00924", TCharsetKind::Other, 0},
    {"IBM01140|CCSID01140|CP01140|ebcdic-us-37+euro|csIBM01140", TCharsetKind::Other, 0},
    {"IBM01141|CCSID01141|CP01141|ebcdic-de-273+euro|csIBM01141", TCharsetKind::Other, 0},
    {"IBM01142|CCSID01142|CP01142|ebcdic-dk-277+euro|ebcdic-no-277+euro|csIBM01142", TCharsetKind::Other, 0},
    {"IBM01143|CCSID01143|CP01143|ebcdic-fi-278+euro|ebcdic-se-278+euro|csIBM01143", TCharsetKind::Other, 0},
    {"IBM01144|CCSID01144|CP01144|ebcdic-it-280+euro|csIBM01144", TCharsetKind::Other, 0},
    {"IBM01145|CCSID01145|CP01145|ebcdic-es-284+euro|csIBM01145", TCharsetKind::Other, 0},
    {"IBM01146|CCSID01146|CP01146|ebcdic-gb-285+euro|csIBM01146", TCharsetKind::Other, 0},
    {"IBM01147|CCSID01147|CP01147|ebcdic-fr-297+euro|csIBM01147", TCharsetKind::Other, 0},
    {"IBM01148|CCSID01148|CP01148|ebcdic-international-500+euro|csIBM01148", TCharsetKind::Other, 0},
    {"IBM01149|CCSID01149|CP01149|ebcdic-is-871+euro|csIBM01149", TCharsetKind::Other, 0},
    {"Big5-HKSCS|csBig5HKSCS", TCharsetKind::Other, 0},
    {"IBM1047|IBM-1047|csIBM1047", TCharsetKind::Other, 0},
    {"PTCP154|csPTCP154|PT154|CP154|Cyrillic-Asian", TCharsetKind::Other, 0},
    {"Amiga-1251|Ami1251|Amiga1251|Ami-1251|csAmiga1251", TCharsetKind::Other, 0},
    {"KOI7-switched|csKOI7switched", TCharsetKind::Other, 0},
    {"BRF|csBRF", TCharsetKind::Other, 0},
    {"TSCII|csTSCII", TCharsetKind::Other, 0},
    {"CP51932|csCP51932", TCharsetKind::Other, 51932},
    {"windows-874|cswindows874", TCharsetKind::Other, 874},
    {"UNICODE-1-1|csUnicode11", TCharsetKind::Other, 0},
    {"SCSU|csSCSU", TCharsetKind::Other, 0},
    {"UTF-7|csUTF7", TCharsetKind::Utf7, 0},
    {"UTF-16BE|csUTF16BE", TCharsetKind::Other, 0},
    {"UTF-16LE|csUTF16LE", TCharsetKind::Other, 0},
    {"UTF-16|csUTF16", TCharsetKind::Utf16, 0},
    {"CESU-8|csCESU8|csCESU-8", TCharsetKind::Other, 0},
    {"UTF-32|csUTF32", TCharsetKind::Other, 0},
    {"UTF-32BE|csUTF32BE", TCharsetKind::Other, 0},
    {"UTF-32LE|csUTF32LE", TCharsetKind::Other, 0},
    {"BOCU-1|csBOCU1|csBOCU-1", TCharsetKind::Other, 0},
    {"UNICODE-1-1-UTF-7|csUnicode11UTF7", TCharsetKind::Other, 0},
    {"UTF-8|csUTF8", TCharsetKind::Utf8, 0},
    {"ISO-8859-13|csISO885913", TCharsetKind::Iso13, 0},
    {"ISO-8859-14|iso-ir-199|ISO_8859-14:1998|ISO_8859-14|latin8|iso-celtic|l8|csISO885914", TCharsetKind::Iso14, 0},
    {"ISO-8859-15|ISO_8859-15|Latin-9|csISO885915", TCharsetKind::Iso15, 0},
    {"ISO-8859-16|iso-ir-226|ISO_8859-16:2001|ISO_8859-16|latin10|l10|csISO885916", TCharsetKind::Other, 0},
    {"GBK|CP936|MS936|windows-936|csGBK", TCharsetKind::Other, 0},
    {"GB18030|csGB18030", TCharsetKind::Other, 0},
    {"OSD_EBCDIC_DF04_15|csOSDEBCDICDF0415", TCharsetKind::Other, 0},
    {"OSD_EBCDIC_DF03_IRV|csOSDEBCDICDF03IRV", TCharsetKind::Other, 0},
    {"OSD_EBCDIC_DF04_1|csOSDEBCDICDF041", TCharsetKind::Other, 0},
    {"ISO-11548-1|ISO_11548-1|ISO_TR_11548-1|csISO115481", TCharsetKind::Other, 0},
    {"KZ-1048|STRK1048-2002|RK1048|csKZ1048", TCharsetKind::Other, 0},
    {"JIS_Encoding|csJISEncoding", TCharsetKind::Other, 0},
    {"Shift_JIS|MS_Kanji|csShiftJIS", TCharsetKind::Other, 932},
    {"EUC-JP|Extended_UNIX_Code_Packed_Format_for_Japanese|csEUCPkdFmtJapanese", TCharsetKind::Other, 51932},
    {"Extended_UNIX_Code_Fixed_Width_for_Japanese|csEUCFixWidJapanese", TCharsetKind::Other, 0},
    {"ISO-10646-UCS-Basic|csUnicodeASCII", TCharsetKind::Other, 0},
    {"ISO-10646-Unicode-Latin1|csUnicodeLatin1|ISO-10646", TCharsetKind::Other, 0},
    {"ISO-10646-J-1|csUnicodeJapanese", TCharsetKind::Other, 0},
    {"ISO-Unicode-IBM-1261|csUnicodeIBM1261", TCharsetKind::Other, 0},
    {"ISO-Unicode-IBM-1268|csUnicodeIBM1268", TCharsetKind::Other, 0},
    {"ISO-Unicode-IBM-1276|csUnicodeIBM1276", TCharsetKind::Other, 0},
    {"ISO-Unicode-IBM-1264|csUnicodeIBM1264", TCharsetKind::Other, 0},
    {"ISO-Unicode-IBM-1265|csUnicodeIBM1265", TCharsetKind::Other, 0},
    {"ISO-8859-1-Windows-3.0-Latin-1|csWindows30Latin1", TCharsetKind::Other, 0},
    {"ISO-8859-1-Windows-3.1-Latin-1|csWindows31Latin1", TCharsetKind::Other, 0},
    {"ISO-8859-2-Windows-Latin-2|csWindows31Latin2", TCharsetKind::Other, 0},
    {"ISO-8859-9-Windows-Latin-5|csWindows31Latin5", TCharsetKind::Other, 0},
    {"Adobe-Standard-Encoding|csAdobeStandardEncoding", TCharsetKind::Other, 0},
    {"Ventura-US|csVenturaUS", TCharsetKind::Other, 0},
    {"Ventura-International|csVenturaInternational", TCharsetKind::Other, 0},
    {"PC8-Danish-Norwegian|csPC8DanishNorwegian", TCharsetKind::Other, 0},
    {"PC8-Turkish|csPC8Turkish", TCharsetKind::Other, 0},
    {"IBM-Symbols|csIBMSymbols", TCharsetKind::Other, 0},
    {"IBM-Thai|csIBMThai", TCharsetKind::Other, 0},
    {"HP-Legal|csHPLegal", TCharsetKind::Other, 0},
    {"HP-Pi-font|csHPPiFont", TCharsetKind::Other, 0},
    {"HP-Math8|csHPMath8", TCharsetKind::Other, 0},
    {"Adobe-Symbol-Encoding|csHPPSMath", TCharsetKind::Other, 0},
    {"HP-DeskTop|csHPDesktop", TCharsetKind::Other, 0},
    {"Ventura-Math|csVenturaMath", TCharsetKind::Other, 0},
    {"Microsoft-Publishing|csMicrosoftPublishing", TCharsetKind::Other, 0},
    {"Windows-31J|csWindows31J", TCharsetKind::Other, 932},
    {"GB2312|csGB2312", TCharsetKind::Other, 0},
    {"Big5|csBig5", TCharsetKind::Other, 0},
    {"windows-1250|cswindows1250", TCharsetKind::Other, 1250},
    {"windows-1251|cswindows1251", TCharsetKind::Other, 1251},
    {"windows-1252|cswindows1252", TCharsetKind::Other, 1252},
    {"windows-1253|cswindows1253", TCharsetKind::Other, 1253},
    {"windows-1254|cswindows1254", TCharsetKind::Other, 1254},
    {"windows-1255|cswindows1255", TCharsetKind::Other, 1255},
    {"windows-1256|cswindows1256", TCharsetKind::Other, 1256},
    {"windows-1257|cswindows1257", TCharsetKind::Other, 1257},
    {"windows-1258|cswindows1258", TCharsetKind::Other, 1258},
    {"TIS-620|csTIS620|ISO-8859-11", TCharsetKind::Other, 0},
    {"CP50220|csCP50220", TCharsetKind::Other, 50220},
    {"HZ-GB-2312", TCharsetKind::Other, 0},
};

// Group indices 0..kGroupCount-1 index kGroups, TCharsetTable::groupNames and the resolved array
// in iconvNameOfGroup alike.
constexpr int kGroupCount = int(sizeof(kGroups) / sizeof(kGroups[0]));

// The 37 charsets offered to the user, in order.
const char *const kCharsetList[] = {
    "US-ASCII", "ISO-8859-1", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5",
    "ISO-8859-6", "ISO-8859-7", "ISO-8859-8", "ISO-8859-9", "ISO-8859-10", "ISO-8859-13",
    "ISO-8859-14", "ISO-8859-15", "windows-1250", "windows-1251", "windows-1252",
    "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257",
    "windows-1258", "KOI8-R", "KOI8-U", "UTF-7", "UTF-8", "csShiftJIS", "csISO2022JP",
    "csISO2022JP2", "JIS_X0201", "katakana", "EUC-JP", "JIS_C6226-1983", "korean",
    "csISO2022KR", "csEUCKR",
};

// One registry name. group indexes kGroups, and preferred turns any alias into its group's first
// name without a search.
struct TMember {
    QString name;
    int group;
    int preferred; // identifier of the group's first member
};

// Members in table order; identifier = index + 1.
struct TCharsetTable {
    // Every name of every group in table order, so a name's identifier is its index + 1 and 0 is
    // never a member.
    std::vector<TMember> members;
    // The names of each group as bytes, in table order: iconvCandidate tries them in this order,
    // and SystemCodePage takes front() as the group's preferred name.
    std::vector<std::vector<QByteArray>> groupNames;
    // QHash::insert replaces an existing key, so if two groups shared a name case-insensitively,
    // the later group's member would be the one found.
    QHash<QString, int> byName; // lower-case name -> identifier

    // Example: group 0 (US-ASCII) has 11 names, which take identifiers 1 to 11, all with preferred
    // 1. Group 1's first name then gets 12, and preferred is computed as members.size() + 1 = 12
    // before that push.
    TCharsetTable()
    {
        groupNames.resize(kGroupCount);
        for (int g = 0; g < kGroupCount; ++g) {
            const int preferred = int(members.size()) + 1;
            const QList<QByteArray> names = QByteArray(kGroups[g].names).split('|');
            for (const QByteArray &n : names) {
                members.push_back({QString::fromLatin1(n), g, preferred});
                // After push_back, members.size() equals the new member's index + 1, which is its
                // identifier.
                byName.insert(QString::fromLatin1(n).toLower(), int(members.size()));
                groupNames[g].push_back(n);
            }
        }
    }
};

// The function-local static is initialised once even when threads race on the first call. Later
// calls only read it, so no lock is needed.
const TCharsetTable &table()
{
    static const TCharsetTable t;
    return t;
}

// Maps an identifier back to its row. Anything outside 1..members.size(), including 0 and
// negatives, gives nullptr, which the public functions below turn into an empty name, csNone, -1
// or code page 0.
const TMember *member(TIdCharSet id)
{
    const int i = static_cast<int>(id);
    const TCharsetTable &t = table();
    if (i <= 0 || i > int(t.members.size()))
        return nullptr;
    return &t.members[i - 1];
}

// -1 for an unknown identifier; callers test g < 0 to fall back to the system code page.
int groupOf(TIdCharSet id)
{
    const TMember *m = member(id);
    return m ? m->group : -1;
}

// ---- iconv ----

const char *const kUtf16Host = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? "UTF-16LE" : "UTF-16BE";

// Charset names reach iconv from message headers: only names that look like charset names
// (no "/" options, no paths, at most 40 characters as IANA allows).
bool plausibleIconvName(const QByteArray &name)
{
    // Example: "UTF-8" passes, "UTF-8//TRANSLIT" fails on '/', and a 41-character name fails on
    // length, so iconv_open never sees option suffixes.
    if (name.isEmpty() || name.size() > 40)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
        if (!ok)
            return false;
    }
    return true;
}

// Open iconv descriptors, kept per thread (a descriptor carries conversion state, so it is
// never shared) and reused: opening one loads the converter's module, and closing the last one
// may unload it again, which would repeat for every message. A message's header values come in
// one or two charsets: the list is searched from the one used last, by comparing the names
// themselves, so that a look-up makes no key and allocates nothing.
class TIconvCache {
public:
    // The cache lives in a thread_local in cachedIconv, so this runs when the thread ends and
    // closes every descriptor still open.
    ~TIconvCache() { clear(); }

    // The descriptor from `from` to `to` in its initial state; kInvalid when iconv does not
    // know one of them (remembered too).
    iconv_t get(const char *to, const char *from)
    {
        // Linear search on both names. The front entry is the one used last, so a pair that
        // repeats is matched at the first comparison.
        auto it = std::find_if(m_open.begin(), m_open.end(), [&](const TEntry &e) {
            return std::strcmp(e.From.c_str(), from) == 0 && std::strcmp(e.To.c_str(), to) == 0;
        });
        // A new pair is stored even when iconv_open fails: the failure is kept as kInvalid, so an
        // unknown name is not opened again until the cache is cleared.
        if (it == m_open.end()) {
            // On reaching kMaxOpen, every descriptor is closed and the list starts over; no single
            // entry is evicted.
            if (m_open.size() >= kMaxOpen)
                clear();
            m_open.push_back(TEntry{to, from, iconv_open(to, from)});
            it = m_open.end() - 1;
        }
        // The last one used is found first next time.
        if (it != m_open.begin())
            std::rotate(m_open.begin(), it, it + 1);
        // After the rotation, the entry sits at the front whether it was found or just pushed.
        iconv_t cd = m_open.front().Cd;
        // The reset matters because an earlier conversion may have left shift state or a held-back
        // character. It is skipped for kInvalid, which is no descriptor.
        if (cd != kInvalid)
            iconv(cd, nullptr, nullptr, nullptr, nullptr); // back to the initial state
        return cd;
    }

    // The value iconv_open returns on failure, (iconv_t)-1.
    static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

private:
    // Charset names come from messages: keep the number of open descriptors bounded.
    static constexpr size_t kMaxOpen = 64;

    // The names are kept as copies, because get receives pointers into the caller's byte arrays.
    struct TEntry {
        std::string To, From;
        iconv_t Cd;
    };

    // Closes only real descriptors; entries holding kInvalid have nothing to close.
    void clear()
    {
        for (const TEntry &e : m_open)
            if (e.Cd != kInvalid)
                iconv_close(e.Cd);
        m_open.clear();
    }

    std::vector<TEntry> m_open;
};

// One cache per thread, so no two threads touch a descriptor's conversion state. A returned
// descriptor stays open only until a later call on the same thread overflows kMaxOpen and clears
// the cache.
iconv_t cachedIconv(const char *to, const char *from)
{
    thread_local TIconvCache cache;
    return cache.get(to, from);
}

// Tests a name by opening it towards host-order UTF-16. This also leaves the descriptor cached for
// the conversion that follows.
bool iconvKnows(const QByteArray &name)
{
    if (!plausibleIconvName(name))
        return false;
    return cachedIconv(kUtf16Host, name.constData()) != TIconvCache::kInvalid;
}

// 8-bit text to UTF-16 by iconv; a byte sequence the charset does not define becomes "?".
// False when iconv does not know the charset.
bool iconvToWide(const QByteArray &text, const QByteArray &charset, QString &result)
{
    if (!plausibleIconvName(charset))
        return false;
    const iconv_t cd = cachedIconv(kUtf16Host, charset.constData());
    if (cd == TIconvCache::kInvalid)
        return false;
    // One UTF-16 unit per input byte plus 16 of slack. When iconv needs more it reports E2BIG, and
    // the buffer grows.
    std::vector<char16_t> out(size_t(text.size()) + 16);
    // iconv takes its input as char ** even though it only reads the bytes.
    char *in = const_cast<char *>(text.constData());
    size_t inLeft = size_t(text.size());
    size_t used = 0;
    while (true) {
        char *outp = reinterpret_cast<char *>(out.data() + used);
        size_t outLeft = (out.size() - used) * sizeof(char16_t);
        // With no input left (empty text), null input makes iconv write out what it holds instead
        // of converting.
        const size_t rc = iconv(cd, inLeft ? &in : nullptr, inLeft ? &inLeft : nullptr, &outp, &outLeft);
        // used is recomputed from where iconv left outp, so it stays correct after a resize moves
        // the buffer; outp is rebuilt from out.data() on every pass.
        used = size_t(reinterpret_cast<char16_t *>(outp) - out.data());
        if (rc != size_t(-1)) {
            if (inLeft == 0)
                break;
            continue;
        }
        // Output full: in and inLeft already point past what was converted, so the call simply
        // continues into a larger buffer.
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        // EILSEQ (an undefined sequence) or EINVAL (a sequence cut off at the end): one "?"
        // for the offending byte, then go on after it.
        if (out.size() - used < 1)
            out.resize(out.size() * 2 + 16);
        // Example: three input bytes whose middle byte is undefined. iconv converts the first and
        // stops with EILSEQ at the second; a "?" is written, in moves to the third, and the result
        // has three units.
        out[used++] = u'?';
        // EINVAL means the rest is an incomplete sequence, so one "?" stands for all of it and
        // conversion ends. A single remaining bad byte also ends it here.
        if (errno == EINVAL || inLeft <= 1) {
            inLeft = 0;
            break;
        }
        // Skipping exactly one byte lets a multi-byte charset pick up again at the next byte.
        ++in;
        --inLeft;
    }
    // A stateful converter (windows-1258 waits for a combining mark after each letter) holds
    // the last character back until it is told the text has ended.
    for (;;) {
        char *outp = reinterpret_cast<char *>(out.data() + used);
        size_t outLeft = (out.size() - used) * sizeof(char16_t);
        // Null input with an output buffer makes iconv emit what it holds back. Only E2BIG is
        // retried with a larger buffer; any other error ends the flush.
        const size_t rc = iconv(cd, nullptr, nullptr, &outp, &outLeft);
        used = size_t(reinterpret_cast<char16_t *>(outp) - out.data());
        if (rc != size_t(-1) || errno != E2BIG)
            break;
        out.resize(out.size() * 2 + 16);
    }
    // Only the used units are copied; QChar and char16_t have the same size and layout.
    result = QString(reinterpret_cast<const QChar *>(out.data()), qsizetype(used));
    return true;
}

// UTF-16 to 8-bit text by iconv; a character the charset cannot represent becomes "?" (sent
// through the converter, so stateful charsets shift back correctly). False when iconv does not
// know the charset. lossless tells whether every character was represented.
bool iconvFromWide(const QString &text, const QByteArray &charset, QByteArray &result, bool *lossless = nullptr)
{
    // Set before the early returns, so the caller always reads a defined value, even when false is
    // returned for an unknown charset.
    if (lossless)
        *lossless = true;
    if (!plausibleIconvName(charset))
        return false;
    const iconv_t cd = cachedIconv(charset.constData(), kUtf16Host);
    if (cd == TIconvCache::kInvalid)
        return false;
    // Two bytes per UTF-16 unit plus slack to start with; E2BIG grows the buffer.
    std::vector<char> out(size_t(text.size()) * 2 + 16);
    // iconv reads the QString's own UTF-16 data in place; the casts only satisfy its char **
    // parameter.
    char *in = reinterpret_cast<char *>(const_cast<char16_t *>(reinterpret_cast<const char16_t *>(text.utf16())));
    size_t inLeft = size_t(text.size()) * sizeof(char16_t);
    size_t used = 0;
    const char16_t question = u'?';
    // Set when the input first runs out. The loop then makes one more call with null input, which
    // writes the shift back to the initial state (ISO-2022-JP returns to ASCII), before it stops.
    bool flushed = false;
    while (true) {
        char *outp = out.data() + used;
        size_t outLeft = out.size() - used;
        size_t rc;
        if (inLeft)
            rc = iconv(cd, &in, &inLeft, &outp, &outLeft);
        else
            rc = iconv(cd, nullptr, nullptr, &outp, &outLeft); // shift back to the initial state
        used = size_t(outp - out.data());
        if (rc != size_t(-1)) {
            if (inLeft == 0) {
                if (flushed)
                    break;
                flushed = true;
            }
            continue;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        // Any error but E2BIG counts as one lost character: EILSEQ for an unrepresentable
        // character, EINVAL for a high surrogate cut off at the end.
        if (lossless)
            *lossless = false;
        // The character at `in` cannot be represented: one "?" in its place.
        const char16_t *ch = reinterpret_cast<const char16_t *>(in);
        size_t skip = sizeof(char16_t);
        // A surrogate pair is one character, so both units are skipped and one "?" is written.
        // Example: an emoji stored as two units becomes a single "?".
        if (inLeft >= 2 * sizeof(char16_t) && QChar::isHighSurrogate(ch[0]) && QChar::isLowSurrogate(ch[1]))
            skip = 2 * sizeof(char16_t);
        while (true) {
            // The "?" goes through the same descriptor, so a stateful charset emits any shift
            // sequence it needs before it. Only E2BIG is retried.
            char *qin = reinterpret_cast<char *>(const_cast<char16_t *>(&question));
            size_t qLeft = sizeof(char16_t);
            outp = out.data() + used;
            outLeft = out.size() - used;
            const size_t qrc = iconv(cd, &qin, &qLeft, &outp, &outLeft);
            used = size_t(outp - out.data());
            if (qrc == size_t(-1) && errno == E2BIG) {
                out.resize(out.size() * 2 + 16);
                continue;
            }
            break;
        }
        in += std::min(skip, inLeft);
        // skip is capped by what remains, so a lone unit at the very end brings inLeft to 0 rather
        // than past it, and the next pass flushes.
        inLeft -= std::min(skip, inLeft);
    }
    result = QByteArray(out.data(), qsizetype(used));
    return true;
}

// The iconv name of a Windows code page.
QByteArray iconvNameOfCodePage(int codePage)
{
    // Code pages without a case here and outside 1250..1258 give an empty name, and the group is
    // then tried by its own names instead.
    switch (codePage) {
    case 932: return "CP932";
    case 949: return "CP949";
    case 874: return "CP874";
    case 20932:
    case 51932: return "EUC-JP";
    case 50220: return "ISO-2022-JP";
    case 50221: return "ISO-2022-JP-2";
    case 50222: return "ISO-2022-JP-3";
    case 50225: return "ISO-2022-KR";
    case 50930: return "IBM930";
    case 51949: return "EUC-KR";
    case 65000: return "UTF-7";
    default: break;
    }
    // Example: 1251 gives "CP1251".
    if (codePage >= 1250 && codePage <= 1258)
        return "CP" + QByteArray::number(codePage);
    return {};
}

// The name iconv converts a charset group by: its code page's, else the first of its names
// that iconv knows. Found once per group and remembered.
QByteArray iconvCandidate(int group, int k)
{
    // Candidate k counts the code page's name first, when there is one, then the group's names in
    // table order. Example: windows-1251 has code page 1251, so candidate 0 is "CP1251", 1 is
    // "windows-1251", 2 is "cswindows1251", and 3 is empty, which ends the search.
    const QByteArray byCodePage = iconvNameOfCodePage(kGroups[group].codePage);
    if (!byCodePage.isEmpty()) {
        if (k == 0)
            return byCodePage;
        --k;
    }
    const std::vector<QByteArray> &names = table().groupNames[size_t(group)];
    return k < int(names.size()) ? names[size_t(k)] : QByteArray();
}

QByteArray iconvNameOfGroup(int group)
{
    // One slot per group, shared by all threads. Two threads that resolve the same group at once
    // only repeat the search; each stores its result with release order.
    static std::vector<std::atomic<int>> resolved(kGroupCount); // 0 unknown, -1 none, k+1 candidate k
    int r = resolved[size_t(group)].load(std::memory_order_acquire);
    if (r == 0) {
        r = -1;
        // Candidates are tried until one opens or none are left. r stays -1 for a group iconv
        // knows by no name, so that group is never searched again.
        for (int k = 0;; ++k) {
            const QByteArray name = iconvCandidate(group, k);
            if (name.isEmpty())
                break;
            if (iconvKnows(name)) {
                r = k + 1;
                break;
            }
        }
        resolved[size_t(group)].store(r, std::memory_order_release);
    }
    // The name is rebuilt from the stored index, so the shared state stays one integer per group.
    return r > 0 ? iconvCandidate(group, r - 1) : QByteArray();
}

// ---- UTF-16 as a charset ----

// Without a byte-order mark the bytes are big-endian (RFC 2781); an odd last byte is dropped.
QString utf16BytesToWide(const QByteArray &text)
{
    const auto *b = reinterpret_cast<const unsigned char *>(text.constData());
    // Integer division drops an odd last byte: a 5-byte text gives 2 units.
    qsizetype n = text.size() / 2;
    bool bigEndian = true;
    qsizetype start = 0;
    // A mark is looked for only when at least one whole unit exists, and it is left out of the
    // result. Example: FF FE 41 00 is little-endian, giving the single unit 0x0041, "A". 00 41
    // without a mark reads as big-endian "A".
    if (n > 0 && b[0] == 0xFF && b[1] == 0xFE) {
        bigEndian = false;
        start = 1;
    } else if (n > 0 && b[0] == 0xFE && b[1] == 0xFF) {
        start = 1;
    }
    QString result(n - start, Qt::Uninitialized);
    auto *out = reinterpret_cast<char16_t *>(result.data());
    for (qsizetype i = start; i < n; ++i) {
        const unsigned hi = b[2 * i], lo = b[2 * i + 1];
        out[i - start] = char16_t(bigEndian ? (hi << 8 | lo) : (lo << 8 | hi));
    }
    return result;
}

// Big-endian without a mark, so that what is written reads back the same.
QByteArray wideToUtf16Bytes(const QString &text)
{
    // Each unit is written high byte first; surrogate pairs pass through as two units.
    QByteArray result(text.size() * 2, Qt::Uninitialized);
    const auto *in = reinterpret_cast<const char16_t *>(text.utf16());
    for (qsizetype i = 0; i < text.size(); ++i) {
        result[2 * i] = char(in[i] >> 8);
        result[2 * i + 1] = char(in[i] & 0xFF);
    }
    return result;
}

// True for the kinds that have a built-in table converter. Every other kind returns false and is
// handled by the caller's switch or by iconv.
bool convertorOf(TCharsetKind kind, TCharConvertor &conv)
{
    switch (kind) {
    case TCharsetKind::Latin1: conv = TCharConvertor::ccLatin1; return true;
    case TCharsetKind::Iso2: conv = TCharConvertor::ccIso8859_2; return true;
    case TCharsetKind::Iso3: conv = TCharConvertor::ccIso8859_3; return true;
    case TCharsetKind::Iso4: conv = TCharConvertor::ccIso8859_4; return true;
    case TCharsetKind::Iso5: conv = TCharConvertor::ccIso8859_5; return true;
    case TCharsetKind::Iso6: conv = TCharConvertor::ccIso8859_6; return true;
    case TCharsetKind::Iso7: conv = TCharConvertor::ccIso8859_7; return true;
    case TCharsetKind::Iso8: conv = TCharConvertor::ccIso8859_8; return true;
    case TCharsetKind::Iso9: conv = TCharConvertor::ccIso8859_9; return true;
    case TCharsetKind::Iso10: conv = TCharConvertor::ccIso8859_10; return true;
    case TCharsetKind::Iso13: conv = TCharConvertor::ccIso8859_13; return true;
    case TCharsetKind::Iso14: conv = TCharConvertor::ccIso8859_14; return true;
    case TCharsetKind::Iso15: conv = TCharConvertor::ccIso8859_15; return true;
    case TCharsetKind::Koi8R: conv = TCharConvertor::ccKoi8R; return true;
    case TCharsetKind::Koi8U: conv = TCharConvertor::ccKoi8U; return true;
    default: return false;
    }
}

bool isAscii(const QByteArray &text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return (unsigned char)c > 127; });
}

// Conversion of one charset group. forSystem: the group is the system code page itself, so a
// failure falls back to Latin-1 instead of to the system code page.
QString groupToWide(const QByteArray &text, int group, bool forSystem)
{
    // Table-converted kinds return at once, so only the remaining kinds reach the switch below.
    const TCharsetKind kind = kGroups[group].kind;
    TCharConvertor conv;
    if (convertorOf(kind, conv))
        return BytesToWide(text, conv);
    switch (kind) {
    // A System group (US-ASCII and its aliases) is read in the system code page. The exception is
    // converting for the system code page itself, where this would call SystemCodePageToWide
    // again; then the code falls through to iconv by the group's names.
    case TCharsetKind::System:
        if (!forSystem)
            return SystemCodePageToWide(text);
        break;
    case TCharsetKind::Utf16: return utf16BytesToWide(text);
    case TCharsetKind::Utf8: return QString::fromUtf8(text);
    default: break;
    }
    // Windows code pages hold ASCII as it is: most header values are ASCII, and iconv costs
    // far more than reading them as they are.
    if (kind == TCharsetKind::Other && kGroups[group].codePage >= 1250 && kGroups[group].codePage <= 1258
        && isAscii(text))
        return QString::fromLatin1(text);
    QString result;
    // UTF-7 is handed to iconv by that name directly. Other kinds ask for the group's resolved
    // iconv name, which is empty when iconv knows none.
    const QByteArray name = kind == TCharsetKind::Utf7 ? QByteArray("UTF-7") : iconvNameOfGroup(group);
    if (!name.isEmpty() && iconvToWide(text, name, result))
        return result;
    // Reached only when iconv has no name or will not open it; bad bytes inside an iconv
    // conversion already became "?". The system code page itself falls back to Latin-1, and any
    // other group to the system code page.
    return forSystem ? BytesToWide(text, TCharConvertor::ccLatin1) : SystemCodePageToWide(text);
}

// Mirrors groupToWide with the same forSystem rule, but without the ASCII shortcut, so Windows
// code pages always go through iconv in this direction.
QByteArray groupFromWide(const QString &text, int group, bool forSystem)
{
    const TCharsetKind kind = kGroups[group].kind;
    TCharConvertor conv;
    if (convertorOf(kind, conv))
        return WideToBytes(text, conv);
    switch (kind) {
    case TCharsetKind::System:
        if (!forSystem)
            return WideToSystemCodePage(text);
        break;
    case TCharsetKind::Utf16: return wideToUtf16Bytes(text);
    case TCharsetKind::Utf8: return text.toUtf8();
    default: break;
    }
    QByteArray result;
    const QByteArray name = kind == TCharsetKind::Utf7 ? QByteArray("UTF-7") : iconvNameOfGroup(group);
    if (!name.isEmpty() && iconvFromWide(text, name, result))
        return result;
    return forSystem ? WideToBytes(text, TCharConvertor::ccLatin1) : WideToSystemCodePage(text);
}

// The charset of the last code page asked for: code page << 16 | identifier; 0 before first use.
std::atomic<int> g_systemCodePage{0};
// Lone flags read and set with relaxed order: nothing else is published through them.
std::atomic<bool> g_autoRus{false};
std::atomic<bool> g_autoRusHeader{false};

// windows-1251 bytes 0x80..0xFF as UTF-16 (0 for its one undefined byte).
struct TCp1251Table {
    // Indexed by byte - 0x80. Zero marks a byte iconv did not map, which cp1251CharOf shows as
    // "?".
    char16_t chars[128] = {};
    // The reverse map, used by RepairRussianWide to turn characters back into windows-1251 bytes.
    QHash<char16_t, unsigned char> bytes;
    TCp1251Table()
    {
        for (int b = 0x80; b <= 0xFF; ++b) {
            QString ch;
            // Filled once through iconv's CP1251. An undefined byte comes back from iconvToWide as
            // "?", so such results are skipped. If iconv has no CP1251, the table stays empty,
            // every non-ASCII character counts as foreign, and RepairRussianWide returns its
            // input.
            if (iconvToWide(QByteArray(1, char(b)), "CP1251", ch) && ch.size() == 1 && ch != u"?") {
                chars[b - 0x80] = ch[0].unicode();
                bytes.insert(ch[0].unicode(), static_cast<unsigned char>(b));
            }
        }
    }
};

const TCp1251Table &cp1251Table()
{
    static const TCp1251Table t;
    return t;
}

// Bytes below 0x80 are their own character; an unmapped high byte becomes "?".
char16_t cp1251CharOf(unsigned char b)
{
    if (b < 0x80)
        return b;
    const char16_t ch = cp1251Table().chars[b - 0x80];
    return ch ? ch : u'?';
}

// The windows-1251 byte of a character, -1 when it has none.
int cp1251ByteOf(char16_t ch)
{
    // ASCII maps to itself without touching the table.
    if (ch < 0x80)
        return ch;
    const auto &bytes = cp1251Table().bytes;
    const auto it = bytes.constFind(ch);
    return it == bytes.constEnd() ? -1 : int(*it);
}

} // namespace

// ---- The charset table ----

TIdCharSet CharsetFromName(const QString &name)
{
    // Each message names its charset, and most name the same few: the names this thread looked
    // up last are answered without a lower-cased copy and a look-up in the registry.
    struct TRecent
    {
        QString Name;
        int Id = 0;
    };
    // Four entries per thread, replaced in turn. A slot whose Name is null is empty and never
    // matches, since null names are excluded.
    thread_local std::array<TRecent, 4> recent;
    thread_local std::size_t next = 0;
    // The match is exact and case-sensitive on the name as given, so "UTF-8" and "utf-8" take
    // separate slots even though they give the same identifier.
    for (const TRecent &r : recent)
        if (!r.Name.isNull() && r.Name == name)
            return static_cast<TIdCharSet>(r.Id);
    // Lower-cased to match byName's keys. A name outside the registry gives 0, and that miss is
    // remembered too, so a repeated unknown name also skips the look-up.
    const int id = table().byName.value(name.toLower(), 0);
    recent[next] = {name, id};
    next = (next + 1) % recent.size();
    return static_cast<TIdCharSet>(id);
}

// The spelling of this member, not its group's first name; passing through PreferredCharset first
// gives the canonical spelling.
QString CharsetName(TIdCharSet id)
{
    const TMember *m = member(id);
    return m ? m->name : QString();
}

TIdCharSet PreferredCharset(TIdCharSet id)
{
    const TMember *m = member(id);
    return m ? static_cast<TIdCharSet>(m->preferred) : TIdCharSet::csNone;
}

int CharsetCount()
{
    // Identifiers run from 1 to this count.
    return int(table().members.size());
}

QString NormalizeCharsetName(const QString &name)
{
    // Only ASCII capitals are lowered, and "x-" is dropped only when something follows it.
    // Example: "X-CP1251" becomes "x-cp1251" and then "cp1251", while "x-" stays "x-".
    QString result = name;
    for (QChar &c : result)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    if (result.size() > 2 && result.startsWith(QLatin1String("x-")))
        result.remove(0, 2);
    return result;
}

int CharsetCodePage(TIdCharSet id)
{
    // 0 for an unknown identifier and for groups that carry no code page.
    const int g = groupOf(id);
    return g < 0 ? 0 : kGroups[g].codePage;
}

// ---- The system code page ----

QString DefaultSystemCodePageFor(QLocale::Language language)
{
    return language == QLocale::Russian ? QStringLiteral("windows-1251") : QStringLiteral("windows-1252");
}

// The setting itself is the platform layer's code page number, which the language files'
// loader also reads, so there is one system code page for the whole program.
TIdCharSet SystemCodePage()
{
    // Read on every call, so a change to the platform setting is noticed on the next call.
    const int codePage = AnsiCodePage();
    int cached = g_systemCodePage.load(std::memory_order_acquire);
    // The cache is used only when its high half equals the current code page. Example: an answer
    // stored for 1251 is ignored once the setting reads 1252, and the search runs again. This
    // relies on identifiers fitting in 16 bits.
    if (cached != 0 && (cached >> 16) == (codePage & 0xFFFF))
        return static_cast<TIdCharSet>(cached & 0xFFFF);
    TIdCharSet id = TIdCharSet::csNone;
    // Groups are scanned in table order, so a code page several groups share (932, 50220, 51932)
    // resolves to the first of them, and the identifier returned is that group's first name.
    for (int g = 0; g < kGroupCount && id == TIdCharSet::csNone; ++g)
        if (kGroups[g].codePage == codePage)
            id = CharsetFromName(QString::fromLatin1(table().groupNames[g].front()));
    // A code page no group carries gives windows-1252. That answer is still cached under the
    // requested code page, so the search is not repeated.
    if (id == TIdCharSet::csNone)
        id = CharsetFromName(QStringLiteral("windows-1252"));
    g_systemCodePage.store(((codePage & 0xFFFF) << 16) | (static_cast<int>(id) & 0xFFFF),
                           std::memory_order_release);
    return id;
}

bool SetSystemCodePage(const QString &name)
{
    // Any registry alias is accepted, after trimming, but the name is not normalised. Example: "
    // windows-1251 " sets 1251; "cp1251" is not in the registry and returns false; "UTF-8" has
    // code page 0 and returns false, leaving the setting as it was.
    const TIdCharSet id = CharsetFromName(name.trimmed());
    const int codePage = id == TIdCharSet::csNone ? 0 : CharsetCodePage(id);
    if (codePage <= 0)
        return false;
    // The cached identifier is left alone; SystemCodePage sees the changed code page on its next
    // call and searches again.
    SetAnsiCodePage(codePage);
    return true;
}

QString SystemCodePageToWide(const QByteArray &text)
{
    // Empty input returns at once, before the table or iconv is touched.
    if (text.isEmpty())
        return QString();
    // forSystem keeps the group's own fallbacks from calling back into this function.
    return groupToWide(text, groupOf(SystemCodePage()), true);
}

QByteArray WideToSystemCodePage(const QString &text)
{
    if (text.isEmpty())
        return QByteArray();
    return groupFromWide(text, groupOf(SystemCodePage()), true);
}

TIdCharSet DefaultSystemCharsetFor(QLocale::Language language)
{
    // Arabic, Greek and Hebrew get their ISO-8859 group through an alias looked up in the
    // registry. Every other language, Russian included, gets the current system code page's group,
    // always as the preferred identifier.
    switch (language) {
    case QLocale::Arabic: return PreferredCharset(CharsetFromName(QStringLiteral("arabic")));
    case QLocale::Greek: return PreferredCharset(CharsetFromName(QStringLiteral("greek")));
    case QLocale::Hebrew: return PreferredCharset(CharsetFromName(QStringLiteral("hebrew")));
    default: return PreferredCharset(SystemCodePage());
    }
}

TIdCharSet DefaultSystemCharset()
{
    // Follows the language of the system locale.
    return DefaultSystemCharsetFor(QLocale::system().language());
}

bool AutoRus()
{
    return g_autoRus.load(std::memory_order_relaxed);
}

void SetAutoRus(bool on)
{
    g_autoRus.store(on, std::memory_order_relaxed);
}

bool AutoRusHeader()
{
    // Only stored and read here; CharsetToWideAutoRus consults AutoRus alone.
    return g_autoRusHeader.load(std::memory_order_relaxed);
}

void SetAutoRusHeader(bool on)
{
    g_autoRusHeader.store(on, std::memory_order_relaxed);
}

// ---- Conversions ----

QString CharsetStrToWide(const QByteArray &text, const QString &charset)
{
    QString name = charset.trimmed();
    // Quotes around a header parameter value are removed. Example: " \"KOI8-R\" " trims and
    // unquotes to KOI8-R.
    if (name.size() >= 2 && name.startsWith(u'"') && name.endsWith(u'"'))
        name = name.mid(1, name.size() - 2).trimmed();
    // Empty text or an empty name goes to the system code page.
    if (text.isEmpty() || name.isEmpty())
        return SystemCodePageToWide(text);
    name = NormalizeCharsetName(name);
    // Normalisation does not change the registry look-up, which is case-insensitive. Its "x-"
    // removal only helps names that exist without the prefix.
    const TIdCharSet id = CharsetFromName(name);
    if (id != TIdCharSet::csNone)
        return CharsetToWide(text, id);
    // Not in the registry (a vendor name such as "cp1251" or "mac-cyrillic"): iconv may know it.
    QString result;
    // The name reaches iconv as Latin-1 bytes. plausibleIconvName refuses one with other
    // characters, and the system code page is used then.
    if (iconvToWide(text, name.toLatin1(), result))
        return result;
    return SystemCodePageToWide(text);
}

QString CharsetToWide(const QByteArray &text, TIdCharSet id)
{
    const int g = groupOf(id);
    // An unknown identifier falls back to the system code page. forSystem is false here, so a
    // System group (US-ASCII) is read in the system code page.
    if (text.isEmpty() || g < 0)
        return SystemCodePageToWide(text);
    return groupToWide(text, g, false);
}

QString CharsetToWideAutoRus(const QByteArray &text, TIdCharSet id)
{
    // The repair runs on the decoded text whatever charset it came from, and only while the
    // AutoRus switch is on.
    QString result = CharsetToWide(text, id);
    if (AutoRus() && !result.isEmpty())
        result = RepairRussianWide(result);
    return result;
}

QByteArray WideToCharset(const QString &text, TIdCharSet id)
{
    const int g = groupOf(id);
    // The same fallback as CharsetToWide, in the other direction.
    if (text.isEmpty() || g < 0)
        return WideToSystemCodePage(text);
    return groupFromWide(text, g, false);
}

QString RepairRussianWide(const QString &text)
{
    // Each UTF-16 unit stands for one windows-1251 byte. A character windows-1251 cannot hold
    // (Greek, CJK, emoji...) is never mis-coded Russian: it stands as an ASCII placeholder that
    // neither scores nor changes, and comes back as it was.
    const auto *in = reinterpret_cast<const char16_t *>(text.utf16());
    // One byte per UTF-16 unit, so positions in bytes, foreign and the result match index for
    // index.
    QByteArray bytes(text.size(), Qt::Uninitialized);
    std::vector<bool> foreign(size_t(text.size()), false);
    // Only a character that windows-1251 holds above 127 sets high. Text made only of ASCII and
    // foreign characters is returned as it is, since nothing in it could be mis-coded Cyrillic.
    bool high = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t ch = in[i];
        if (ch < 0x80) {
            bytes[i] = char(ch);
            continue;
        }
        const int b = cp1251ByteOf(ch);
        if (b < 0) {
            bytes[i] = '?';
            foreign[size_t(i)] = true;
        } else {
            bytes[i] = char(b);
            high = true;
        }
    }
    if (!high)
        return text;
    // rrKeep returns the original QString itself rather than a rebuilt copy.
    const TRussianRepair how = ChooseRussianRepair(bytes);
    if (how == TRussianRepair::rrKeep)
        return text;
    const QByteArray repaired = ApplyRussianRepair(bytes, how);
    QString result(text.size(), Qt::Uninitialized);
    auto *out = reinterpret_cast<char16_t *>(result.data());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!foreign[size_t(i)]) {
            // Each repaired byte is read back as windows-1251 at the same index as its input unit.
            out[i] = cp1251CharOf(static_cast<unsigned char>(repaired[i]));
            continue;
        }
        out[i] = in[i];
        // Text that was windows-1251 read as KOI8-R can hold any KOI8-R character (its "ё" is
        // box drawing there): such a character is the windows-1251 byte of its KOI8-R code.
        if (how == TRussianRepair::rrToKoi8R) {
            const unsigned char koi8 = WideToChar(TCharConvertor::ccKoi8R, in[i]);
            // A KOI8-R code below 0x80, or a windows-1251 reading that is undefined, leaves the
            // foreign character as it was; otherwise the character takes that windows-1251
            // reading.
            const char16_t original = koi8 >= 0x80 ? cp1251CharOf(koi8) : char16_t(0);
            if (original && original != u'?')
                out[i] = original;
        }
    }
    return result;
}

// ---- Lists offered to the user ----

void FillCharsetList(QStringList &list)
{
    // The list is cleared first, so it ends up holding exactly the kCharsetList names in order and
    // spelled as there. Some are cs aliases rather than preferred names.
    list.clear();
    list.reserve(int(std::size(kCharsetList)));
    for (const char *name : kCharsetList)
        list.append(QString::fromLatin1(name));
}

int CharsetListIndex(TIdCharSet id)
{
    // Entries are compared by preferred identifier, so any alias finds its entry. Example:
    // "Shift_JIS" shares a group with the list's "csShiftJIS" and gets index 27. A charset not
    // offered, such as ISO-8859-16, gets -1. Each call looks up list names one by one until a
    // match.
    const TIdCharSet preferred = PreferredCharset(id);
    if (preferred == TIdCharSet::csNone)
        return -1;
    for (int i = 0; i < int(std::size(kCharsetList)); ++i)
        if (PreferredCharset(CharsetFromName(QString::fromLatin1(kCharsetList[i]))) == preferred)
            return i;
    return -1;
}

// ---- Text that names no charset (header values, file names) ----

bool IsUtf8Text(const QByteArray &text)
{
    // Pure ASCII does not count as UTF-8 here. Only text that has high bytes and is valid UTF-8 as
    // a whole is taken as UTF-8.
    const bool eightBit = std::any_of(text.begin(), text.end(), [](char c) { return (unsigned char)c > 127; });
    return eightBit && QByteArrayView(text).isValidUtf8();
}

QString UnlabelledTextToWide(const QByteArray &text, TIdCharSet fallback)
{
    // Example: the two bytes of "é" in UTF-8 form one valid sequence and are read as UTF-8. A
    // single high byte is invalid UTF-8 and goes to the fallback charset, or to the system code
    // page when fallback is csNone.
    if (IsUtf8Text(text))
        return QString::fromUtf8(text);
    return fallback != TIdCharSet::csNone ? CharsetToWide(text, fallback) : SystemCodePageToWide(text);
}
