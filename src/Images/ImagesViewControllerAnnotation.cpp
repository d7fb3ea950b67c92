// Drawing on the previewed image: the annotation toolbar's tools, colour,
// undo, Cancel and Apply, and the hand-off of a fresh capture. Apply stores
// the drawing as a new image item; the item drawn on never changes.

#include "Images/ImagesViewController.h"

#include "Clipboard/ClipboardManager.h"
#include "Images/AnnotationView.h"
#include "Images/ZoomView.h"
#include "Kit/SystemColors.h"

#include <QColorDialog>
#include <QPushButton>
#include <QToolButton>

void ImagesViewController::startAnnotation(const QImage& image)
{
    // A new start (a second capture arriving) keeps what was drawn before.
    if (annotationView) {
        storeAnnotatedImage();
        endAnnotation();
    }
    if (!image.isNull() && image != previewScrollView->image()) {
        // The layer lies over the shown image: show the one to draw on, so
        // the marks are not stretched over another item's image. A load
        // still running for the selection must not replace it.
        previewItemId.reset();
        previewScrollView->setImage(image);
        previewScrollView->fitToView();
    }
    const QImage drawn = previewScrollView->image();
    if (drawn.isNull())
        return;
    annotationView = new AnnotationView;
    annotationView->setImage(drawn);
    annotationView->setCurrentTool(AnnotationTool::Kind::arrow);
    annotationView->setCurrentColor(m_annotationColor);
    // Marks are kept in image points; the preview sizes the layer to the
    // magnified image, so they zoom and scroll with it.
    annotationView->setBoundsSize(previewScrollView->documentSize());
    QPointer<ImagesViewController> self(this);
    annotationView->onAnnotationsChanged = [self] {
        if (self)
            self->updateAnnotationActionButtons();
    };
    previewScrollView->setOverlay(annotationView);
    isAnnotating = true;
    updateAnnotationToolButtons(0);
    updateAnnotationActionButtons();
}

void ImagesViewController::annotationToolSelected(int tag)
{
    if (!annotationView)
        startAnnotation();
    if (!annotationView)
        return;
    const bool known = tag >= int(AnnotationTool::Kind::arrow) && tag <= int(AnnotationTool::Kind::text);
    annotationView->setCurrentTool(known ? AnnotationTool::Kind(tag) : AnnotationTool::Kind::arrow);
    updateAnnotationToolButtons(tag);
    previewScrollView->setAnnotationActive(true);
}

void ImagesViewController::updateAnnotationToolButtons(int tag)
{
    QColor highlight = SystemColors::controlAccent();
    highlight.setAlphaF(0.2);
    for (int i = 0; i < int(annotationToolButtons.size()); ++i) {
        QPalette palette = annotationToolButtons[i]->palette();
        palette.setColor(QPalette::Window, i == tag ? highlight : QColor(Qt::transparent));
        palette.setColor(QPalette::Button, i == tag ? highlight : QColor(Qt::transparent));
        annotationToolButtons[i]->setPalette(palette);
    }
}

void ImagesViewController::chooseAnnotationColor()
{
    QColorDialog dialog(m_annotationColor, this);
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    if (dialog.exec() == QDialog::Accepted)
        annotationColorChanged(dialog.selectedColor());
}

void ImagesViewController::annotationColorChanged(const QColor& color)
{
    m_annotationColor = color;
    annotationColorWell->setStyleSheet(
        QStringLiteral("QToolButton { background: %1; border: 1px solid %2; border-radius: 4px; }")
            .arg(color.name(), SystemColors::separator().name()));
    // Marks already drawn keep their colour.
    if (annotationView)
        annotationView->setCurrentColor(color);
}

void ImagesViewController::annotationUndo()
{
    if (annotationView && annotationView->undo()) {
        annotationView->update();
        updateAnnotationActionButtons();
    }
}

void ImagesViewController::updateAnnotationActionButtons()
{
    const bool marks = annotationView && !annotationView->annotations().isEmpty();
    annotationCancelBtn->setVisible(marks);
    annotationApplyBtn->setVisible(marks);
}

void ImagesViewController::storeAnnotatedImage()
{
    if (!annotationView || annotationView->annotations().isEmpty())
        return;
    const QImage rendered = annotationView->render();
    if (!rendered.isNull())
        m_manager.addItem(rendered, ClipboardItemType::image);
}

void ImagesViewController::annotationApply()
{
    if (!annotationView || annotationView->annotations().isEmpty())
        return;
    const QImage rendered = annotationView->render();
    if (rendered.isNull())
        return;
    m_manager.addItem(rendered, ClipboardItemType::image);
    endAnnotation();
    // The magnification stays as it was.
    const double magnification = previewScrollView->magnification();
    previewScrollView->setImage(rendered);
    previewScrollView->setMagnification(magnification);
    updateAnnotationActionButtons();
}

void ImagesViewController::annotationCancel()
{
    endAnnotation();
    updateAnnotationActionButtons();
}

void ImagesViewController::endAnnotation()
{
    if (annotationView) {
        previewScrollView->setOverlay(nullptr);
        delete annotationView;
        annotationView = nullptr;
    }
    isAnnotating = false;
    previewScrollView->setAnnotationActive(false);
    updateAnnotationToolButtons(-1);
}
