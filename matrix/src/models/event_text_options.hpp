#pragma once

namespace matrix {

// How the body of an event is prepared for its one-line text.
struct UnlocalizedBodyOptions {
  bool hideReply = false;       // drop a quoted reply fallback
  bool plaintextBody = false;   // HTML turned into text
  bool hideEdit = false;        // an edit shows its new content
  bool removeMarkdown = false;  // Markdown turned into its plain text
};
struct LocalizedBodyOptions {
  bool withSenderNamePrefix = false;
  bool hideReply = false;
  bool hideEdit = false;
  bool plaintextBody = false;
  bool removeMarkdown = false;
};

}  // namespace matrix
