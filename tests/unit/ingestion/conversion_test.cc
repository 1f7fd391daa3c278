/*
 * Checks the conversion of source files to PDF, singly and as a folder batch, and the tidying of
 * stored warnings and of stamps in extracted text. Test images are made on the spot with Cairo,
 * libjpeg or raw bytes, and the PDF is then opened with MuPDF. Size, position and encoding are
 * therefore read from the result itself, not from what the converter reports. The Convert fixture
 * gives each test its own folder and sets the render log folder before the test body runs.
 */
#include "ingestion/conversion.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdio>

#include "common/hash.h"
#include "engine/pdf_render.h"
#include "ingestion/image_converter.h"
#include "support/test_support.h"

namespace velloran::ingestion {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders too, because the batch test puts its images in subfolders.
void write_png(const fs::path& path, int w, int h) {
  fs::create_directories(path.parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0.2, 0.4, 0.6, 0.5);  // with alpha: converted to RGB on the way in
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

void write_grey_jpeg(const fs::path& path, int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, which already reports its
  // errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so that is set first.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // One mid-grey row serves for the whole picture; the loop ends when libjpeg has counted
  // image_height lines.
  std::vector<JSAMPLE> row(static_cast<size_t>(w), 128);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing writes out the last bytes, so the file may be closed only afterwards.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

// A 1 x 1 GIF of `frames` frames, written byte by byte.
std::string gif(int frames) {
  // The length is passed because the bytes contain zeros, at which a plain literal would end: 13
  // bytes of header and 6 of palette.
  std::string g("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
  for (int i = 0; i < frames; ++i) {
    g += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
    g += std::string("\x02\x02\x44\x01\x00", 5);  // LZW: clear, index 0, end
  }
  // The trailer byte that ends a GIF.
  g += "\x3b";
  return g;
}

// The first page's image placement: the content stream's matrix.
struct PageInfo {
  int pages = 0;
  std::string content;
  std::string filter;
};

// Expects at least one page, whose image is named Im0. The page and image objects are borrowed
// from the document and not dropped here; the buffer, the document and the context are, with the
// context last.
PageInfo inspect(const fs::path& pdf) {
  PageInfo info;
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  pdf_document* doc = pdf_open_document(ctx, pdf.c_str());
  info.pages = pdf_count_pages(ctx, doc);
  pdf_obj* page = pdf_lookup_page_obj(ctx, doc, 0);
  fz_buffer* buf = pdf_load_stream(ctx, pdf_dict_get(ctx, page, PDF_NAME(Contents)));
  unsigned char* data = nullptr;
  size_t len = fz_buffer_storage(ctx, buf, &data);
  // Copied out because the bytes belong to the buffer, which is dropped on the next line.
  info.content.assign(reinterpret_cast<char*>(data), len);
  fz_drop_buffer(ctx, buf);
  pdf_obj* image =
      pdf_dict_gets(ctx, pdf_dict_get(ctx, pdf_dict_get(ctx, page, PDF_NAME(Resources)), PDF_NAME(XObject)), "Im0");
  info.filter = pdf_to_name(ctx, pdf_dict_get(ctx, image, PDF_NAME(Filter)));
  pdf_drop_document(ctx, doc);
  fz_drop_context(ctx);
  return info;
}

class Convert : public ::testing::Test {
 protected:
  void SetUp() override { engine::set_render_log_folder(dir.path() / "v"); }
  testing::TempDir dir;
};

TEST_F(Convert, ASmallImageIsDrawnAtItsSizeInTheMiddleOfAnA4Page) {
  write_png(dir.path() / "dot.png", 100, 100);
  // The format is passed in capitals here and in small letters in other tests; both must work.
  ConversionResult r = convert(dir.path() / "dot.png", dir.path() / "out", "PNG", "dot");
  EXPECT_EQ(r.method, "image");
  EXPECT_EQ(r.pages_written, 1);
  EXPECT_TRUE(r.extraction_warnings.empty());
  PageInfo info = inspect(r.output_pdf_path);
  // 100 x 100 points, centred: x = (595.28 - 100) / 2, y = (841.89 - 100) / 2.
  EXPECT_EQ(info.content, "q 100 0 0 100 247.64 370.945 cm /Im0 Do Q\n");
  EXPECT_EQ(info.filter, "FlateDecode");
}

// The width is limited to 595.28 - 2 x 36 = 523.28 points. The height follows as 523.28 x 3000 /
// 4000 = 392.46, and y is (841.89 - 392.46) / 2 = 224.715.
TEST_F(Convert, ALargeImageIsShrunkToTheMarginsAndAGreyJpegIsEmbeddedAsItIs) {
  write_grey_jpeg(dir.path() / "photo.JPG", 4000, 3000);
  ConversionResult r = convert(dir.path() / "photo.JPG", dir.path() / "out", "jpg", "photo");
  PageInfo info = inspect(r.output_pdf_path);
  EXPECT_EQ(info.filter, "DCTDecode");
  EXPECT_EQ(info.content.rfind("q 523.28 0 0 392.46 36 224.715 cm", 0), 0u) << info.content;
  // The JPEG's own bytes are in the PDF, unchanged.
  std::string jpeg = testing::read_file(dir.path() / "photo.JPG");
  // Finding the JPEG whole inside the PDF rules out a second, lossy encoding.
  std::string pdf = testing::read_file(r.output_pdf_path);
  EXPECT_NE(pdf.find(jpeg), std::string::npos);
}

TEST_F(Convert, EveryFrameOfAnAnimationIsAPage) {
  testing::write_file(dir.path() / "wave.gif", gif(3));
  ConversionResult r = convert(dir.path() / "wave.gif", dir.path() / "out", "gif", "wave");
  EXPECT_EQ(r.pages_written, 3);
  EXPECT_EQ(inspect(r.output_pdf_path).pages, 3);
  // Turning frames into pages changes the look of the source, so it is reported, but as a note
  // that asks for no action.
  ASSERT_EQ(r.extraction_warnings.size(), 1u);
  EXPECT_EQ(r.extraction_warnings[0].message, "Multi-frame image flattened to 3 pages.");
  EXPECT_EQ(r.extraction_warnings[0].severity, "note");
}

TEST_F(Convert, UnknownFormatsAndBrokenImagesAreRefusedWithTheirName) {
  testing::write_file(dir.path() / "report.xyz", "x");
  try {
    convert(dir.path() / "report.xyz", dir.path() / "out", "xyz", "report");
    FAIL();
  } catch (const ConversionError& e) {
    // The message is compared whole and names the file without its folder.
    EXPECT_EQ(std::string(e.what()), "Unsupported file_format: 'xyz' (source: report.xyz)");
  }
  testing::write_file(dir.path() / "broken.png", "not a png");
  try {
    convert(dir.path() / "broken.png", dir.path() / "out", "png", "broken");
    FAIL();
  } catch (const ConversionError& e) {
    // Only the start is fixed; the decoder's own reason follows the colon.
    EXPECT_EQ(std::string(e.what()).rfind("Could not open image broken.png: ", 0), 0u);
  }
}

TEST_F(Convert, TheFolderBatchKeepsSameNamedFilesApartAndNeverStopsOnABadFile) {
  fs::path src = dir.path() / "src";
  write_png(src / "a" / "scan.png", 10, 10);
  write_png(src / "b" / "scan.png", 20, 20);
  testing::write_file(src / "bad.png", "garbage");
  // The bad file stands in the middle, so the success of the third shows that the batch went on
  // after a failure.
  std::vector<fs::path> files = {src / "a" / "scan.png", src / "bad.png", src / "b" / "scan.png"};
  // Each file is announced before it is converted and counted after, bad or not.
  std::vector<std::string> heard;
  FolderConversionHooks hooks;
  hooks.on_file_start = [&](const fs::path& p) { heard.push_back("start " + p.lexically_relative(src).string()); };
  hooks.on_file = [&] { heard.push_back("done"); };
  FolderConversionResult r = convert_files(files, src, dir.path() / "converted", hooks);
  EXPECT_EQ(heard, (std::vector<std::string>{"start a/scan.png", "done", "start bad.png", "done", "start b/scan.png",
                                             "done"}));
  ASSERT_EQ(r.documents.size(), 2u);
  // Both sources are called scan.png, so output named after the file alone would overwrite the
  // first PDF.
  EXPECT_NE(r.documents[0].converted_path, r.documents[1].converted_path);
  EXPECT_EQ(r.documents[0].converted_path.filename(), folder_output_stem(src / "a" / "scan.png", src) + ".pdf");
  // The output name begins with 8 hex digits of the SHA-1 of the path relative to the source
  // folder. "a/scan.png" and "b/scan.png" therefore differ, and the name does not change if the
  // whole folder is moved.
  EXPECT_EQ(folder_output_stem(src / "a" / "scan.png", src).substr(0, 8), sha1_hex("a/scan.png").substr(0, 8));
  EXPECT_EQ(r.documents[0].original_filename, "scan.png");
  EXPECT_EQ(r.documents[0].original_format, "png");
  // The recorded hash is that of the converted PDF, not of the source image.
  EXPECT_EQ(r.documents[0].sha256, sha256_file_hex(r.documents[0].converted_path));
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].original_filename, "bad.png");
  EXPECT_EQ(r.failed[0].reason.rfind("Could not open image bad.png", 0), 0u);

  int stopped_calls = 0;
  FolderConversionHooks stopping;
  stopping.on_file = [&] { ++stopped_calls; };
  // Turns true once the first file has been counted. That file is kept, and the last one,
  // b/scan.png, is not converted.
  stopping.should_stop = [&] { return stopped_calls >= 1; };
  FolderConversionResult stopped = convert_files(files, src, dir.path() / "converted", stopping);
  EXPECT_EQ(stopped.documents.size(), 1u);
}

// A stored warning may be a bare string or an object. For a string the severity is worked out from
// the text: "NOT auto-detected" asks for action, other text is a note. An unknown severity falls
// back to "note" and a missing message to an empty one, so odd records are still shown.
TEST(ConversionWarnings, StoredFormsAreNormalised) {
  EXPECT_EQ(normalise_warning(Json("12 rows were NOT auto-detected")).severity, "action_required");
  EXPECT_EQ(normalise_warning(Json("ok")).severity, "note");
  ConversionWarning odd = normalise_warning(Json{{"message", "m"}, {"severity", "urgent"}});
  EXPECT_EQ(odd.severity, "note");
  EXPECT_EQ(odd.message, "m");
  EXPECT_EQ(normalise_warning(Json{{"severity", "action_required"}}).message, "");
  // The leading dot and the case of the extension do not matter.
  EXPECT_TRUE(is_convertible(".PNG"));
  EXPECT_TRUE(is_convertible("Docm"));
  EXPECT_FALSE(is_convertible("zip"));
}

// The note at the front and the footer at the end were added by the conversion and are not the
// sender's words, so both must go.
TEST(ConversionStamps, NotesAndFootersAreStripped) {
  std::string converted =
      "Converted from letter.docx for redaction. The text content is preserved for review; the original visual "
      "layout, fonts, and images are not reproduced.\n Dear Sir,\n\nThank you. Re-typeset from letter.docx (docx) "
      "page 1";
  EXPECT_EQ(strip_conversion_stamps(converted), "Dear Sir, Thank you.");
  // Text without stamps has its white space reduced in the same way, so it comes out equal to the
  // stripped text above.
  EXPECT_EQ(strip_conversion_stamps("  Dear   Sir,\n Thank you. "), "Dear Sir, Thank you.");
  // A page holding nothing but stamps leaves an empty string.
  EXPECT_EQ(strip_conversion_stamps("Re-rendered from notes.txt page 3 (empty file)"), "");
}

}  // namespace
}  // namespace velloran::ingestion
