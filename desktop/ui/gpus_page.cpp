// GPUs: every Vulkan GPU with its verdicts for frame generation and dual-GPU use, how dual-GPU
// frame generation works, and Rescan.

#include "control/gpu_list.h"
#include "desktop/ui/app.h"
#include "desktop/ui/page_parts.h"
#include "desktop/ui/page_text.h"
#include "desktop/ui/widgets.h"

#include <imgui.h>

#include <string>

namespace corvane::ui {

namespace {

// Like textCell, it steps to the next column before drawing, so one call fills one cell and the
// order of the calls decides which header a value stands under.
void yesNoCell(bool yes) {
    ImGui::TableNextColumn();
    if (yes)
        ImGui::TextColored(ImColor(IM_COL32(110, 231, 183, 255)), "Yes");
    else
        ImGui::TextColored(ImColor(IM_COL32(252, 165, 165, 255)), "No");
}

void textCell(const std::string& text) {
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(text.c_str());
}

void drawGpuTable(const App& app) {
    beginCard("##gputable", nullptr);
    const ImGuiTableFlags flags =
        ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_PadOuterX;
    // The 9 is the stretched GPU column plus the eight headers in the loop. A new column needs the
    // count, a header and a cell in the same position. EndTable may be called only when BeginTable
    // returned true, but endCard must run either way.
    if (ImGui::BeginTable("##g", 9, flags)) {
        ImGui::TableSetupColumn("GPU", ImGuiTableColumnFlags_WidthStretch);
        for (const char* header :
             {"Vendor", "Type", "Driver", "Memory", "PCI", "FP16", "Frame gen", "Dual-GPU"})
            ImGui::TableSetupColumn(header);
        ImGui::TableHeadersRow();
        for (const GpuInfo& gpu : app.gpus) {
            ImGui::TableNextRow();
            textCell(gpuDisplayName(gpu));
            textCell(gpuVendorName(gpu.vendor));
            textCell(gpuTypeName(gpu.type));
            textCell(gpuDriverText(gpu));
            textCell(gpuMemoryText(gpu));
            // A GPU without a PCI address gets a dash, so the cell isn't left blank.
            textCell(gpu.pci.empty() ? "-" : gpu.pci);
            yesNoCell(gpu.fp16);
            yesNoCell(supportsFrameGen(gpu));
            yesNoCell(supportsDualGpu(gpu));
        }
        ImGui::EndTable();
    }
    endCard();
}

} // namespace

// The page draws from the gpus and gpuError held by App; drawing it doesn't query the GPUs.
void App::drawGpusPage() {
    pageTitle("GPUs");
    mutedText("Every Vulkan GPU in the system. Frame generation needs external memory and "
              "semaphores; dual-GPU frame generation also needs host memory import on both GPUs.");
    mutedText(gpuCountLine(gpus, gpuError).c_str());
    drawGpuTable(*this);

    beginCard("##dualhow", "How dual-GPU frame generation works");
    mutedText("The game renders on your main GPU. Each finished frame is copied into system RAM "
              "that both GPUs can read; the second GPU generates the in-between frames and sends "
              "them back for display. The main GPU only does the copies, so it keeps its power for "
              "the game. Any mix of AMD, NVIDIA and Intel GPUs should work (tested so far: AMD). "
              "If your monitor is plugged into the second GPU, tick \"My monitor is connected to "
              "the frame generation GPU\" in the profile and that GPU shows the frames itself. "
              "Dual-GPU adds about one frame of latency.");
    endCard();

    // Comes after the table, so the list isn't replaced while drawGpuTable walks through it. The
    // new result is drawn in the next frame.
    if (pillButton("Rescan"))
        rescanGpus();
}

} // namespace corvane::ui
