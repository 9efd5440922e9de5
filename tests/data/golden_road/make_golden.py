#!/usr/bin/env python3
"""Independent computation of the golden numbers of the end-to-end test (goldenRoad_test).

Reads the epoch vector files and the model folder's feature list that the test keeps
(NIMBREL_GOLDEN_KEEP=DIR), and computes with numpy alone, from the written description of
the program (trainer, model builder with its normalization, state densities, boundary
search and epoch classifier), the model's vectors and the classification output of the
probe recording:

    python3 make_golden.py DIR OUTDIR

It writes OUTDIR/model.csv (one line per model vector file of the HEADonly type: the part
name, then the values row by row) and OUTDIR/classifications_probe.csv. It was run once;
CI does not need python. Settings are the shipped defaults the test uses: mvnpdfNormalize
tobel, limitFactor 98, clipping (no replacement), 2 latent vectors, centre vector of all
rows, preClassificationSmoothing 3, HEADvarThreshold 400, maxTotalDroppedPackets_ms 250,
nEpochsToSkipHEAD 1, nEpochsToSkipCHU 8.
"""
import math
import struct
import sys

import numpy as np

VAR_THRESHOLD = {"HEAD": 400.0, "CHU": 1000.0}
FLAG_LIMIT = 250.0 / 1000.0
SKIP = {"HEAD": 1, "CHU": 8}
LIMIT_FACTOR = 98.0
N_LV = 2
SMOOTHING = 3
MIN_NORM = 1e-24


def read_zev(path):
    with open(path, "rb") as f:
        b = f.read()
    pos = 28  # banner and version

    def i32():
        nonlocal pos
        v = struct.unpack_from("<i", b, pos)[0]
        pos += 4
        return v

    def text():
        nonlocal pos
        n = i32()
        t = b[pos:pos + n].decode("latin-1")
        pos += n
        return t

    montage, heog, veog = text(), text(), text()
    six = [i32() for _ in range(6)]
    text()  # feature names
    t = i32()
    times = np.frombuffer(b, dtype="<f4", count=t, offset=pos).astype(np.float64)
    pos += 4 * t
    r, c = i32(), i32()
    rows = np.frombuffer(b, dtype="<f8", count=r * c, offset=pos).reshape(r, c).copy()
    layout, run = {}, 0
    for k, node in enumerate(("HEAD", "CHU")):
        lenData, varlength, lenFlags = six[3 * k:3 * k + 3]
        varstart = run + lenData
        varend = varstart + varlength
        layout[node] = dict(varstart=varstart, varend=varend, flagstart=varend)
        run = varend + lenFlags
    # The reader marks the first epochs of each node as skipped.
    for node in ("HEAD", "CHU"):
        rows[:min(SKIP[node], r), layout[node]["flagstart"] + 1] = 480.0
    return dict(montage=montage, times=times, rows=rows, layout=layout)


def feature_columns(model_dir, model_type, name):
    with open(f"{model_dir}/{model_type}_{name}_featureList.txt") as f:
        line = f.readline().strip()
    return [int(v) for v in line[1:-1].split(",")]


def unusable(row, layout, nodes):
    for node in nodes:
        n = layout[node]
        if n["varend"] > n["varstart"] and row[n["varstart"]:n["varend"]].max() > VAR_THRESHOLD[node]:
            return True
        if math.trunc(row[n["flagstart"]]) != 0 or math.trunc(row[n["flagstart"] + 1]) > FLAG_LIMIT:
            return True
    return bool(np.isnan(row).any() or (row > 5e50).any() or (row < -5e50).any())


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def unit(v):
    return v / max(np.linalg.norm(v), MIN_NORM)


def build_model(X, Y):
    X = X.copy()
    n = X.shape[0]
    # "tobel": percentile clipping of all rows, centre at the column means, population
    # standard deviations as norms.
    low = round_half_away(n * (1.0 - LIMIT_FACTOR / 100.0) / 2.0)
    high = n - low - 1
    S = np.sort(X, axis=0)
    X = np.minimum(np.maximum(X, S[low]), S[high])
    cv = X.mean(axis=0)
    X = X - cv
    nv = np.maximum(np.sqrt((X ** 2).mean(axis=0)), MIN_NORM)
    X = X / nv
    Yw = Y.reshape(-1, 1).astype(float)
    W, T, P, C = [], [], [], []
    for _ in range(N_LV):
        u = Yw.copy()
        oldb, newb, it = 0.0, 1.0, 0
        while it < 50 and abs(newb - oldb) > 1e-10:
            oldb = newb
            w = unit(X.T @ u)
            t = X @ w
            c = unit(Yw.T @ t)
            u = Yw @ c
            newb = float(t.T @ u)
            it += 1
        p = (X.T @ t) / float(t.T @ t)
        X = X - t @ p.T
        Yw = Yw - t @ c.T
        W.append(w)
        T.append(t)
        P.append(p)
        C.append(c)
    W, T, P = np.hstack(W), -np.hstack(T), np.hstack(P)
    weights = -(W @ np.linalg.pinv(P.T @ W))
    lowT, highT = T[Y == -1], T[Y == 1]
    means = np.vstack([lowT.mean(axis=0), highT.mean(axis=0)])
    lowCov, highCov = np.cov(lowT, rowvar=False), np.cov(highT, rowvar=False)
    return dict(CenterVector=cv, NormVector=nv, Means=means, Cov=0.5 * lowCov + 0.5 * highCov,
                highCov=highCov, lowCov=lowCov, Weights=weights)


def precalc(cov):
    L = np.linalg.cholesky(cov)
    den = np.prod(np.diag(L)) * (2.0 * math.pi) ** (cov.shape[0] / 2.0)
    return L, den


def log_density(x, mu, L, den):
    z = np.linalg.solve(L, (np.asarray(x) - mu).reshape(-1, 1))
    return -float((z ** 2).sum()) / 2.0 - math.log(den)


def density(x, mu, L, den):
    z = np.linalg.solve(L, (np.asarray(x) - mu).reshape(-1, 1))
    return math.exp(-float((z ** 2).sum()) / 2.0) / den


def density_ml(x, mu, cov):
    return density(x, mu, *precalc(cov))


def equal_prob_tangent(covH, covL, means):
    accuracy = 1e-5
    XmuL, YmuL, XmuH, YmuH = means[0, 0], means[0, 1], means[1, 0], means[1, 1]
    muL, muH = means[0], means[1]
    m = (YmuH - YmuL) / (XmuH - XmuL)
    b = -(XmuL * YmuH - XmuH * YmuL) / (XmuH - XmuL)
    converged = True
    phh, plh = density_ml(muH, muH, covH), density_ml(muH, muL, covL)
    phl, pll = density_ml(muL, muH, covH), density_ml(muL, muL, covL)
    if (phh > plh and phl > pll) or (phh < plh and phl < pll):
        converged = False
    offset = (YmuH - YmuL) / 10.0
    pts = []
    for n in (-1.0, 1.0):
        if not converged:
            break
        x = XmuH
        y = m * x + b - n * offset
        step = (XmuL - XmuH) / 2.0
        count = 0
        while True:
            PH, PL = density_ml((x, y), muH, covH), density_ml((x, y), muL, covL)
            if PH == 0 and PL == 0:
                PH = PL = accuracy / 10.0
            elif PH == PL:
                break
            elif PH > PL:
                x += step
            else:
                x -= step
            step /= 2.0
            y = m * x + b - n * offset
            done = abs((PH - PL) / (PH + PL)) < accuracy
            count += 1
            if count > 40:
                done, converged = True, False
            if done:
                break
        pts.append((x, y))
    if converged:
        (x1, y1), (x2, y2) = pts
        return math.atan((y2 - y1) / (x2 - x1)) + math.pi / 2.0
    return math.atan(m)


def rotation(a):
    return np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])


def classify_file(zev, model, features):
    lowL, lowDen = precalc(model["lowCov"])
    highL, highDen = precalc(model["highCov"])
    means = model["Means"]
    theta = equal_prob_tangent(model["highCov"], model["lowCov"], means)
    R = rotation(theta)
    offset = (means[0] @ R)[0]
    scale = 1.0 / ((means[1] @ R)[0] - offset)
    layout = zev["layout"]
    ring, pos, full = np.zeros((SMOOTHING, zev["rows"].shape[1])), 0, False
    out = []
    for i, row in enumerate(zev["rows"]):
        h = layout["HEAD"]
        noise = row[h["varstart"]:h["varend"]].max()
        ratio = math.inf if noise == 0 else VAR_THRESHOLD["HEAD"] / noise
        qod = 1.0 - 2.0 ** (-(ratio * ratio))
        gap = math.trunc(row[h["flagstart"]]) != 0 or row[h["flagstart"] + 1] > FLAG_LIMIT
        t = zev["times"][i] if i < len(zev["times"]) else 0.0
        if gap:
            mv = lin = -999999.0
        else:
            ring[pos] = row
            pos += 1
            if pos == SMOOTHING:
                pos, full = 0, True
            smoothed = ring.mean(axis=0) if full else ring[:pos].mean(axis=0)
            sel = smoothed[features]
            lv = ((sel - model["CenterVector"]) / model["NormVector"]) @ model["Weights"]
            pL, pH = density(lv, means[0], lowL, lowDen), density(lv, means[1], highL, highDen)
            with np.errstate(all="ignore"):
                mv = pH / (pL + pH) if (pL + pH) != 0 else math.nan
            if math.isnan(mv):
                a, b2 = log_density(lv, means[0], lowL, lowDen), log_density(lv, means[1], highL, highDen)
                mv = a / (a + b2) if (a + b2) != 0 else math.nan
                if math.isnan(mv):
                    mv = 999999.0
            lin = ((lv @ R)[0] - offset) * scale
            lin = 999998.0 if math.isnan(lin) else min(max(lin, 0.0), 1.0)
        out.append("%f,%f,%f,%f" % (t, mv, lin, qod))
    return out


def main():
    keep, outdir = sys.argv[1], sys.argv[2]
    low, high = read_zev(f"{keep}/zev_low.bin"), read_zev(f"{keep}/zev_high.bin")
    features = feature_columns(f"{keep}/golden", "HEADonly", "golden")
    X, Y = [], []
    for zev, state in ((low, -1), (high, 1)):
        for row in zev["rows"]:
            if not unusable(row, zev["layout"], ("HEAD",)):
                X.append(row[features])
                Y.append(state)
    model = build_model(np.array(X), np.array(Y))
    with open(f"{outdir}/model.csv", "w") as f:
        for part in ("CenterVector", "NormVector", "Means", "highCov", "lowCov", "Weights"):
            values = np.atleast_1d(model[part]).reshape(-1)
            f.write(part + "," + ",".join(repr(float(v)) for v in values) + "\n")
    probe = read_zev(f"{keep}/zev_probe.bin")
    rows = classify_file(probe, model, features)
    with open(f"{outdir}/classifications_probe.csv", "w") as f:
        f.write("Time Stamp,HEADonly golden MVNPDF,HEADonly golden Linearized,QualityOfData\n")
        for r in rows:
            f.write(r + "\n")
    print(f"{len(X)} training rows ({Y.count(-1)} low, {Y.count(1)} high), {len(features)} features, "
          f"{len(rows)} probe epochs")


if __name__ == "__main__":
    main()
