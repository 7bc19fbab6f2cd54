// The compact audio waveform: mirrored rounded bars, smoothed on every animation frame.
import { useEffect, useRef } from 'react';
import { BAR_PITCH, BAR_WIDTH, barHeights, CANVAS_HEIGHT, MAX_BAR, smoothTowards, waveformLayout } from './geometry';

export interface WaveformProps {
  spectrum: readonly number[];
  level: number;
}

export function Waveform({ spectrum, level }: WaveformProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const input = useRef({ spectrum, level });
  input.current = { spectrum, level };

  useEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    let smooth: number[] = [];
    let frame = 0;
    let bufferW = -1;
    let bufferH = -1;

    const draw = () => {
      const slot = canvas.parentElement ?? canvas;
      const width = slot.getBoundingClientRect().width;
      const ratio = window.devicePixelRatio || 1;
      const w = Math.round(width * ratio);
      const h = Math.round(CANVAS_HEIGHT * ratio);
      if (w !== bufferW || h !== bufferH) {
        bufferW = w;
        bufferH = h;
        canvas.width = w;
        canvas.height = h;
        canvas.style.width = `${width}px`;
        canvas.style.height = `${CANVAS_HEIGHT}px`;
        ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      }
      ctx.clearRect(0, 0, width, CANVAS_HEIGHT);
      smooth = smoothTowards(smooth, input.current.spectrum, input.current.level);
      const { start } = waveformLayout(width);
      barHeights(width, smooth).forEach((bar, i) => {
        const x = start + i * BAR_PITCH;
        const y = CANVAS_HEIGHT / 2 - bar / 2;
        const a = 0.3 + (bar / MAX_BAR) * 0.55;
        const gradient = ctx.createLinearGradient(0, y, 0, y + bar);
        gradient.addColorStop(0, `rgba(160,180,255,${Math.min(1, a)})`);
        gradient.addColorStop(0.5, `rgba(130,160,255,${Math.min(1, 1.1 * a)})`);
        gradient.addColorStop(1, `rgba(100,140,255,${Math.min(1, 0.85 * a)})`);
        ctx.fillStyle = gradient;
        ctx.beginPath();
        ctx.roundRect(x, y, BAR_WIDTH, bar, BAR_WIDTH / 2);
        ctx.fill();
      });
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, []);

  return <canvas ref={canvasRef} className="island-wave" height={CANVAS_HEIGHT} />;
}
