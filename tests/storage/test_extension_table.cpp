/*
 * Checks the table that maps file extensions to media types, and the lookup that picks a content
 * type for a path. One long literal is cut into keys and compared with extensionTable() row by
 * row, so the order counts as well as the content. The later tests use rowFor to look at the rows
 * directly and contentTypeFor to go through the path handling, which shows whether a result came
 * from a row or from the octet-stream fallback.
 */
#include "storage/extension_table.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dorvs {
namespace {

// The keys the table must hold, in table order; one more row of our own follows them.
constexpr std::string_view listedKeys = R"(
123, 3dml, 3ds, 3g2, 3gp, 7z, aab, aac, aam, aas, abw, ac, acc, ace, acu, acutc, adp, aep,
afm, afp, ahead, ai, aif, aifc, aiff, air, ait, ami, apk, appcache, application, apr, arc,
asc, asf, asm, aso, asx, atc, atom, atomcat, atomsvc, atx, au, avi, avif, aw, azf, azs, azw,
bat, bcpio, bdf, bdm, bed, bh2, bin, blb, blorb, bmi, bmp, book, box, boz, bpk, btif, bz,
bz2, c, c11amc, c11amz, c4d, c4f, c4g, c4p, c4u, cab, caf, cap, car, cat, cb7, cba, cbr,
cbt, cbz, cc, cct, ccxml, cdbcmsg, cdf, cdkey, cdmia, cdmic, cdmid, cdmio, cdmiq, cdx,
cdxml, cdy, cer, cfs, cgm, chat, chm, chrt, cif, cii, cil, cla, class, clkk, clkp, clkt,
clkw, clkx, clp, cmc, cmdf, cml, cmp, cmx, cod, com, conf, cpio, cpp, cpt, crd, crl, crt,
cryptonote, csh, csml, csp, css, cst, csv, cu, curl, cww, cxt, cxx, dae, daf, dataless,
davmount, dbk, dcm, dcr, dcurl, dd2, ddd, deb, def, deploy, der, dfac, dgc, dic, dir, dis,
dist, distz, djv, djvu, dll, dmg, dmp, dms, dna, doc, docm, docx, dot, dotm, dotx, dp, dpg,
dra, dsc, dssc, dtb, dtd, dts, dtshd, dump, dvb, dvi, dwf, dwg, dxf, dxp, dxr, ecelp4800,
ecelp7470, ecelp9600, ecma, edm, edx, efif, ei6, elc, emf, eml, emma, emz, eol, eot, eps,
epub, es3, esa, esf, et3, etx, eva, evy, exe, exi, ext, ez, ez2, ez3, f, f4v, f77, f90, fbs,
fcdt, fcs, fdf, fe_launch, fg5, fgd, fh, fh4, fh5, fh7, fhc, fig, flac, fli, flo, flv, flw,
flx, fly, fm, fnc, for, fpx, frame, fsc, fst, ftc, fti, fvt, fxp, fxpl, fzs, g2w, g3, g3w,
gac, gam, gbr, gca, gdl, geo, gex, ggb, ggt, ghf, gif, gim, glb, gltf, gml, gmx, gnumeric,
gph, gpx, gqf, gqs, gram, gramps, gre, grv, grxml, gsf, gtar, gtm, gtw, gv, gxf, gxt, h,
h261, h263, h264, hal, hbci, hdf, heic, heif, hh, hlp, hpgl, hpid, hps, hqx, htke, htm,
html, hvd, hvp, hvs, i2g, icc, ice, icm, ico, ics, ief, ifb, ifm, iges, igl, igm, igs, igx,
iif, imp, ims, in, ink, inkml, install, iota, ipfix, ipk, irm, irp, iso, itp, ivp, ivu, jad,
jam, jar, java, jisp, jlt, jnlp, joda, jpe, jpeg, jpg, jpgm, jpgv, jpm, js, json, jsonml,
kar, karbon, kfo, kia, kml, kmz, kne, knp, kon, kpr, kpt, kpxx, ksp, ktr, ktx, ktz, kwd,
kwt, lasxml, latex, lbd, lbe, les, lha, link66, list, list3820, listafp, lnk, log, lostxml,
lrf, lrm, ltf, lvp, lwp, lzh, m13, m14, m1v, m21, m2a, m2v, m3a, m3u, m3u8, m4a, m4b, m4u,
m4v, ma, mads, mag, maker, man, mar, mathml, mb, mbk, mbox, mc1, mcd, mcurl, md, markdown,
mdb, mdi, me, mesh, meta4, metalink, mets, mfm, mft, mgp, mgz, mid, midi, mie, mif, mime,
mj2, mjp2, mjs, mk3d, mka, mks, mkv, mlp, mmd, mmf, mmr, mng, mny, mobi, mods, mov, movie,
mp2, mp21, mp2a, mp3, mp4, mp4a, mp4s, mp4v, mpc, mpe, mpeg, mpg, mpg4, mpga, mpkg, mpm,
mpn, mpp, mpt, mpy, mqy, mrc, mrcx, ms, mscml, mseed, mseq, msf, msh, msi, msl, msty, mts,
mus, musicxml, mvb, mwf, mxf, mxl, mxml, mxs, mxu, n-gage, n3, nb, nbp, nc, ncx, nfo, ngdat,
nitf, nlu, nml, nnd, nns, nnw, npx, nsc, nsf, ntf, nzb, oa2, oa3, oas, obd, obj, oda, odb,
odc, odf, odft, odg, odi, odm, odp, ods, odt, oga, ogg, ogv, ogx, omdoc, onepkg, onetmp,
onetoc, onetoc2, opf, opml, oprc, org, osf, osfpvg, otc, otf, otg, oth, oti, otp, ots, ott,
oxps, oxt, p, p10, p12, p7b, p7c, p7m, p7r, p7s, p8, pas, paw, pbd, pbm, pcap, pcf, pcl,
pclxl, pct, pcurl, pcx, pdb, pdf, pfa, pfb, pfm, pfr, pfx, pgm, pgn, pgp, pic, pkg, pki,
pkipath, plb, plc, plf, pls, pml, png, pnm, portpkg, pot, potm, potx, ppam, ppd, ppm, pps,
ppsm, ppsx, ppt, pptm, pptx, pqa, prc, pre, prf, ps, psb, psd, psf, pskcxml, ptid, pub, pvb,
pwn, pya, pyv, qam, qbo, qfx, qps, qt, qwd, qwt, qxb, qxd, qxl, qxt, ra, ram, rar, ras,
rcprofile, rdf, rdz, rep, res, rgb, rif, rip, ris, rl, rlc, rld, rm, rmi, rmp, rms, rmvb,
rnc, roa, roff, rp9, rpss, rpst, rq, rs, rsd, rss, rtf, rtx, s, s3m, saf, sbml, sc, scd,
scm, scq, scs, scurl, sda, sdc, sdd, sdkd, sdkm, sdp, sdw, see, seed, sema, semd, semf, ser,
setpay, setreg, sfd-hdstx, sfs, sfv, sgi, sgl, sgm, sgml, sh, shar, shf, sid, sig, sil,
silo, sis, sisx, sit, sitx, skd, skm, skp, skt, sldm, sldx, slt, sm, smf, smi, smil, smv,
smzip, snd, snf, so, spc, spf, spl, spot, spp, spq, spx, sql, src, srt, sru, srx, ssdl, sse,
ssf, ssml, st, stc, std, stf, sti, stk, stl, str, stw, sub, sus, susp, sv4cpio, sv4crc, svc,
svd, svg, svgz, swa, swf, swi, sxc, sxd, sxg, sxi, sxm, sxw, t, t3, taglet, tao, tar, tcap,
tcl, teacher, tei, teicorpus, tex, texi, texinfo, text, tfi, tfm, tga, thmx, tif, tiff, tmo,
toml, torrent, tpl, tpt, tr, tra, trm, tsd, tsv, ttc, ttf, ttl, twd, twds, txd, txf, txt,
u32, udeb, ufd, ufdl, ulx, umj, unityweb, uoml, uri, uris, urls, ustar, utz, uu, uva, uvd,
uvf, uvg, uvh, uvi, uvm, uvp, uvs, uvt, uvu, uvv, uvva, uvvd, uvvf, uvvg, uvvh, uvvi, uvvm,
uvvp, uvvs, uvvt, uvvu, uvvv, uvvx, uvvz, uvx, uvz, vcard, vcd, vcf, vcg, vcs, vcx, vis,
viv, vob, vor, vox, vrml, vsd, vsf, vss, vst, vsw, vtu, vxml, w3d, wad, wasm, wav, wax,
wbmp, wbs, wbxml, wcm, wdb, wdp, weba, webm, webmanifest, webp, wg, wgt, wks, wm, wma, wmd,
wmf, wml, wmlc, wmls, wmlsc, wmv, wmx, wmz, woff, woff2, wpd, wpl, wps, wqd, wri, wrl, wsdl,
wspolicy, wtb, wvx, x32, x3d, x3db, x3dbz, x3dv, x3dvz, x3dz, xaml, xap, xar, xbap, xbd,
xbm, xdf, xdm, xdp, xdssc, xdw, xenc, xer, xfdf, xfdl, xht, xhtml, xhvml, xif, xla, xlam,
xlc, xlf, xlm, xls, xlsb, xlsm, xlsx, xlt, xltm, xltx, xlw, xm, xml, xo, xop, xpi, xpl, xpm,
xpr, xps, xpw, xpx, xsl, xslt, xsm, xspf, xul, xvm, xvml, xwd, xyz, xz, yang, yin, z1, z2,
z3, z4, z5, z6, z7, z8, zaz, zip, zir, zirz, zmm
)";

// Cuts the text at its commas and drops blanks and line breaks wherever they stand, so the literal
// can be wrapped freely: "\n123, 3dml" gives 123 and 3dml. Two commas in a row, or one after the
// last key, would give an empty key.
std::vector<std::string> splitKeys(std::string_view text) {
  std::vector<std::string> keys;
  std::string key;
  for (const char c : text) {
    if (c == ',') {
      keys.push_back(key);
      key.clear();
    } else if (c != ' ' && c != '\n') {
      key += c;
    }
  }
  // No comma follows the last key, so it is still in the buffer when the loop ends; without this
  // push zmm would be lost.
  keys.push_back(key);
  return keys;
}

// Finds a key by exact comparison, without lower-casing or cutting at a dot, so it shows the table
// itself rather than what contentTypeFor makes of it. A key with no row gives an empty view, which
// differs from any value that passes isBareLowerCaseMediaType.
std::string_view rowFor(std::string_view extension) {
  const auto table = extensionTable();
  const auto row = std::find_if(table.begin(), table.end(),
                                [&](const ExtensionRow& r) { return r.extension == extension; });
  // The end iterator must not be dereferenced, so a miss has to be told apart before mediaType is
  // read.
  return row == table.end() ? std::string_view() : row->mediaType;
}

// The hyphen is needed for keys such as n-gage and the underscore for fe_launch. Capitals are left
// out because an extension is lower-cased before the lookup, so a row with a capital would not be
// found that way; a dot is left out because the extension begins after the last one.
bool isKeyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// type/subtype in lower case, with no parameters or white space.
bool isBareLowerCaseMediaType(std::string_view value) {
  const auto slash = value.find('/');
  // "text/" has its slash at 4 and a size of 5, so it is refused for its empty subtype; "a/b/c" is
  // refused for its second slash.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == value.size() ||
      value.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and fall under c < 0x21; where it is
    // unsigned, c > 0x7E catches them.
    return (c >= 'A' && c <= 'Z') || c == ';' || c == ' ' || c == '=' || c < 0x21 || c > 0x7E;
  });
}

TEST(ExtensionTableTest, HoldsTheListedKeysInOrderAndOneSourceFileRow) {
  const auto expected = splitKeys(listedKeys);
  // Guards the literal itself: a key dropped or added by mistake stops the test here instead of
  // showing up as a shift in the rows after it.
  ASSERT_EQ(expected.size(), 995u);
  const auto table = extensionTable();
  // This has to be fatal, since the loop and table[995] below index the table without a check.
  ASSERT_EQ(table.size(), 996u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(table[i].extension, expected[i]) << "row " << i;
  }
  // Rows 0 to 994 match the list, so index 995 is the one row beyond it. Its key is left open: it
  // must only be absent from the list and carry some text/ type.
  const auto& own = table[995];
  EXPECT_EQ(std::count(expected.begin(), expected.end(), own.extension), 0);
  EXPECT_TRUE(own.mediaType.starts_with("text/")) << own.mediaType;
}

TEST(ExtensionTableTest, KeysAreUniqueAndValuesAreBareMediaTypes) {
  std::set<std::string_view> keys;
  for (const auto& row : extensionTable()) {
    // insert reports false in second when an equal key is already there. A set of views compares
    // characters, not addresses, so two separate rows with the same key are caught.
    EXPECT_TRUE(keys.insert(row.extension).second) << "duplicate key " << row.extension;
    // The longest listed keys, application and webmanifest among them, have 11 characters; adding
    // a longer one means raising this bound too.
    EXPECT_TRUE(!row.extension.empty() && row.extension.size() <= 11 &&
                std::all_of(row.extension.begin(), row.extension.end(), isKeyCharacter))
        << row.extension;
    EXPECT_TRUE(isBareLowerCaseMediaType(row.mediaType))
        << row.extension << " -> " << row.mediaType;
  }
}

// Fixes values one by one, since the list above pins down only the keys. Some differ from what the
// extension may suggest: obj gives application/x-tgif and pfm gives application/x-font-type1,
// although both extensions are also used for 3D and image data.
TEST(ExtensionTableTest, BindingRowsHoldTheirFixedTypes) {
  const std::pair<std::string_view, std::string_view> binding[] = {
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"jpe", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"tga", "image/x-tga"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ktx", "image/ktx"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"gltf", "model/gltf+json"},
      {"glb", "model/gltf-binary"},
      {"obj", "application/x-tgif"},
      {"stl", "application/vnd.ms-pki.stl"},
      {"dae", "model/vnd.collada+xml"},
      {"pfm", "application/x-font-type1"},
      {"bin", "application/octet-stream"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"md", "text/markdown"},
      {"toml", "application/toml"},
      {"xml", "application/xml"},
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"wasm", "application/wasm"},
      {"zip", "application/zip"},
      {"7z", "application/x-7z-compressed"},
      {"tar", "application/x-tar"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"wav", "audio/x-wav"},
      {"mp3", "audio/mpeg"},
      {"pdf", "application/pdf"},
  };
  for (const auto& [extension, mediaType] : binding) {
    EXPECT_EQ(rowFor(extension), mediaType) << extension;
    // Going through a path also covers the cut at the dot, so a row that is right but not reached
    // fails only here.
    EXPECT_EQ(contentTypeFor("file." + std::string(extension)), mediaType) << extension;
  }
}

// Both checks are needed: a row may itself hold application/octet-stream, as bin does, so the
// content type alone would not show that the row is absent. A lookup by prefix would fail here
// too, since ktx has a row and ktx2 has none.
TEST(ExtensionTableTest, ExtensionsWithoutARowFallToOctetStream) {
  for (const std::string_view extension : {"exr", "hdr", "mtl", "ply", "fbx", "usd", "usda", "usdz",
                                           "gz", "ktx2", "dds", "yaml", "yml", "vdb"}) {
    EXPECT_EQ(rowFor(extension), "") << extension;
    EXPECT_EQ(contentTypeFor("scene." + std::string(extension)), "application/octet-stream")
        << extension;
  }
}

// The dot is searched for in the whole path, folders included: in dir.v2/notes.TXT the last one
// gives txt, while in assets.old/mesh it lies in the folder name. A leading dot counts like any
// other, so .json gives application/json. In shot#2.png the # does not cut the path as it would in
// a URL.
TEST(ContentTypeForTest, TakesTheTextAfterTheLastDotOfTheWholePath) {
  // The last case holds a non-ASCII capital. Lower-cased or not, it cannot match a key, as keys
  // hold only the characters isKeyCharacter allows.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Scene.JSON", "application/json"}, // lower-cased before the lookup
      {"a.json", "application/json"},
      {"README", "application/octet-stream"}, // no dot
      {"a.", "application/octet-stream"},     // ends in a dot
      {"json.", "application/octet-stream"},  // the key is "json." whole, no row
      {".", "application/octet-stream"},
      {"png", "image/png"},                            // no dot: the whole path is the key
      {"PNG", "application/octet-stream"},             // ... and is not lower-cased
      {"assets.old/mesh", "application/octet-stream"}, // key "old/mesh"
      {"meshes/chair.obj", "application/x-tgif"},
      {"sky.exr", "application/octet-stream"},
      {"shot#2.png", "image/png"},
      {"archive.tar.gz", "application/octet-stream"}, // only the last extension counts
      {"dir.v2/notes.TXT", "text/plain"},
      {".json", "application/json"},
      {"photo.J\xC3\x89PG", "application/octet-stream"},
  };
  for (const auto& [path, mediaType] : cases) {
    EXPECT_EQ(contentTypeFor(path), mediaType) << path;
  }
}

} // namespace
} // namespace dorvs
