#include "app/about_page.h"

#include "app/shell_state.h"
#include "platform/open_url.h"

#include <imgui.h>

const char* const makerAddressText = "voka.example.com";
const char* const makerPageUrl = "https://voka.example.com/zuroziz-adudiv/";

static const ImVec4 captionColour(0.4f, 0.4f, 0.4f, 1.0f);
static const ImVec4 linkColour(0.38f, 0.45f, 0.72f, 1.0f);
static const ImVec4 linkHoverColour(0.48f, 0.55f, 0.82f, 1.0f);
static const char* const captionText = "Check for Updates at";

void drawAboutPage() {
    ImGui::SetCursorPos(ImVec2(395, 194));
    ImGui::TextUnformatted(windowTitle);

    ImGui::SetCursorPos(ImVec2(378, 216));
    ImGui::TextColored(captionColour, "%s", captionText);
    ImGui::SameLine();
    ImGui::TextColored(linkColour, "%s", makerAddressText);
    if (!ImGui::IsItemHovered()) return;

    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // Drawn again over the first: an invisible caption keeps the link at the same x.
    ImGui::SetCursorPos(ImVec2(378, 216));
    ImGui::TextColored(ImVec4(0.4f, 0.4f, 0.4f, 0.0f), "%s", captionText);
    ImGui::SameLine();
    ImGui::TextColored(linkHoverColour, "%s", makerAddressText);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) openUrl(makerPageUrl);
}
